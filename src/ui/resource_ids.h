// The numbers of the progress dialog's resources, shared by updater.rc and
// the window code. Plain macros: the resource compiler reads this file too.
#ifndef UPDATER_UI_RESOURCE_IDS_H
#define UPDATER_UI_RESOURCE_IDS_H

#define UPDATER_DIALOG_ID 101
#define UPDATER_BAR_ID 1001
#define UPDATER_OK_BUTTON_ID 1005
#define UPDATER_ICON_GROUP_ID 113

#endif
