// The progress window and its phases, on a real dialog under Wine.

#include "ui/progress_window.h"

#include <commctrl.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/dll_search.h"
#include "driver/phase_bodies.h"
#include "net/fetch.h"
#include "temp_dir.h"
#include "ui_test_support.h"
#include "updater_config.h"

using ui_test::take_queued_closes;
using ui_test::Watchdog;
using ui_test::window_rect;
using ui_test::window_title;

namespace {

constexpr LONG mode_bits = PBS_SMOOTH | PBS_MARQUEE;

// A fresh window each test, named "Abc" unless the test says otherwise.
class ProgressWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        updater_config = UpdaterConfig{};
        updater_config.appName = "Abc";
        take_queued_closes();
    }
    // Runs the loop under a watchdog; false when only the watchdog ended it.
    bool loop_ended_by_itself() {
        Watchdog watchdog;
        window.run_message_loop();
        return !watchdog.fired();
    }
    LONG bar_style() const { return GetWindowLongW(window.bar_handle, GWL_STYLE); }

    ProgressWindow window;
};

// ---- Resources ------------------------------------------------------------

// Reads the pieces of an extended dialog template in order.
struct TemplateReader {
    const BYTE* at;
    template <typename T>
    T take() {
        T value;
        std::memcpy(&value, at, sizeof value);
        at += sizeof value;
        return value;
    }
    // A name-or-ordinal field: "#n" for an ordinal.
    std::wstring take_name() {
        const WORD first = take<WORD>();
        if (first == 0xFFFF) return L"#" + std::to_wstring(take<WORD>());
        std::wstring text;
        for (WORD c = first; c != 0; c = take<WORD>()) text += static_cast<wchar_t>(c);
        return text;
    }
    void align_dword(const BYTE* base) {
        while ((at - base) % 4 != 0) ++at;
    }
};

struct TemplateItem {
    DWORD ex_style, style;
    short x, y, cx, cy;
    DWORD id;
    std::wstring window_class, text;
};

const BYTE* resource_bytes(LPCWSTR name, LPCWSTR type, DWORD* size) {
    const HRSRC found = FindResourceW(nullptr, name, type);
    if (!found) return nullptr;
    *size = SizeofResource(nullptr, found);
    return static_cast<const BYTE*>(LockResource(LoadResource(nullptr, found)));
}

TEST(Resources, DialogTemplateIsTheProgressDialog) {
    DWORD size = 0;
    const BYTE* base = resource_bytes(MAKEINTRESOURCEW(101), MAKEINTRESOURCEW(5), &size);
    ASSERT_NE(base, nullptr);
    TemplateReader r{base};
    EXPECT_EQ(r.take<WORD>(), 1);       // dlgVer: an extended template
    EXPECT_EQ(r.take<WORD>(), 0xFFFF);  // signature
    r.take<DWORD>();                    // help id
    EXPECT_EQ(r.take<DWORD>(), 0u);
    EXPECT_EQ(r.take<DWORD>(), 0x82C00040u);
    const WORD item_count = r.take<WORD>();
    EXPECT_EQ(r.take<short>(), 0);
    EXPECT_EQ(r.take<short>(), 0);
    EXPECT_EQ(r.take<short>(), 317);
    EXPECT_EQ(r.take<short>(), 37);
    EXPECT_EQ(r.take_name(), L"");  // no menu
    EXPECT_EQ(r.take_name(), L"");  // the standard dialog class
    EXPECT_EQ(r.take_name(), L"Downloading Updates");
    EXPECT_EQ(r.take<WORD>(), 8);    // points
    EXPECT_EQ(r.take<WORD>(), 400);  // weight
    EXPECT_EQ(r.take<BYTE>(), 0);    // not italic
    EXPECT_EQ(r.take<BYTE>(), 0);    // character set
    EXPECT_EQ(r.take_name(), L"Microsoft Sans Serif");

    ASSERT_EQ(item_count, 2);
    std::vector<TemplateItem> items;
    for (int i = 0; i < item_count; ++i) {
        r.align_dword(base);
        TemplateItem item{};
        r.take<DWORD>();  // help id
        item.ex_style = r.take<DWORD>();
        item.style = r.take<DWORD>();
        item.x = r.take<short>();
        item.y = r.take<short>();
        item.cx = r.take<short>();
        item.cy = r.take<short>();
        item.id = r.take<DWORD>();
        item.window_class = r.take_name();
        item.text = r.take_name();
        r.at += r.take<WORD>();  // creation data
        items.push_back(item);
    }
    // Class names are case-insensitive; the resource compiler writes capitals.
    EXPECT_EQ(items[0].id, 1001u);
    EXPECT_EQ(_wcsicmp(items[0].window_class.c_str(), L"msctls_progress32"), 0);
    EXPECT_EQ(items[0].text, L"");
    EXPECT_EQ(items[0].style, static_cast<DWORD>(WS_CHILD | WS_VISIBLE | WS_BORDER));
    EXPECT_EQ(items[0].ex_style, 0u);
    EXPECT_EQ(std::vector<short>({items[0].x, items[0].y, items[0].cx, items[0].cy}),
              std::vector<short>({7, 7, 303, 23}));

    EXPECT_EQ(items[1].id, 1005u);
    EXPECT_TRUE(items[1].window_class == L"#128" ||
                _wcsicmp(items[1].window_class.c_str(), L"button") == 0);
    EXPECT_EQ(items[1].text, L"OK");
    EXPECT_EQ(items[1].style, static_cast<DWORD>(WS_CHILD | WS_TABSTOP | BS_PUSHBUTTON));
    EXPECT_EQ(items[1].ex_style, 0u);
    EXPECT_EQ(std::vector<short>({items[1].x, items[1].y, items[1].cx, items[1].cy}),
              std::vector<short>({127, 7, 72, 23}));
}

TEST(Resources, IconGroupHoldsThreeImagesOf32Bits) {
    DWORD size = 0;
    const BYTE* group = resource_bytes(MAKEINTRESOURCEW(113), MAKEINTRESOURCEW(14), &size);
    ASSERT_NE(group, nullptr);
    TemplateReader r{group};
    r.take<WORD>();
    EXPECT_EQ(r.take<WORD>(), 1);  // icons
    const WORD count = r.take<WORD>();
    std::vector<int> sizes;
    for (int i = 0; i < count; ++i) {
        const int width = r.take<BYTE>();
        const int height = r.take<BYTE>();
        r.take<BYTE>();
        r.take<BYTE>();
        r.take<WORD>();
        EXPECT_EQ(r.take<WORD>(), 32) << "bits per pixel of image " << i;
        r.take<DWORD>();
        r.take<WORD>();
        EXPECT_EQ(width, height);
        sizes.push_back(width);
    }
    EXPECT_EQ(sizes, std::vector<int>({32, 48, 128}));
    EXPECT_NE(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(113), IMAGE_ICON, 64, 64, LR_SHARED),
        nullptr);
}

TEST(Resources, ManifestAsksForCommonControlsSixAndNothingElse) {
    DWORD size = 0;
    const BYTE* bytes = resource_bytes(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24), &size);
    ASSERT_NE(bytes, nullptr);
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    for (const char* part :
         {"level=\"asInvoker\"", "uiAccess=\"false\"", "name=\"Microsoft.Windows.Common-Controls\"",
          "version=\"6.0.0.0\"", "processorArchitecture=\"*\"", "language=\"*\""})
        EXPECT_NE(text.find(part), std::string::npos) << part;
    EXPECT_EQ(text.find("dpiAware"), std::string::npos);
    EXPECT_EQ(text.find("dpiAwareness"), std::string::npos);

    // And the loader honoured it: loaded on first use, with the search
    // restricted as the updater does, the common controls come from the side-
    // by-side assembly (Wine's version 6 still reports 5.81, so the path tells).
    restrict_dll_search();
    INITCOMMONCONTROLSEX classes{sizeof classes, ICC_PROGRESS_CLASS};
    ASSERT_TRUE(InitCommonControlsEx(&classes));
    const HMODULE comctl = GetModuleHandleW(L"comctl32.dll");
    ASSERT_NE(comctl, nullptr);
    char path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(comctl, path, MAX_PATH), 0u);
    std::string lower(path);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(lower.find("microsoft.windows.common-controls_"), std::string::npos) << path;
}

// ---- Centring ---------------------------------------------------------------

TEST(CentredPosition, HalvesTruncateTowardZero) {
    struct Case {
        RECT owner, dialog;
        LONG x, y;
    };
    const Case cases[] = {
        {{0, 0, 800, 600}, {0, 0, 200, 100}, 300, 250},
        {{0, 0, 801, 601}, {0, 0, 200, 100}, 300, 250},      // +1 odd: 0.5 dropped
        {{0, 0, 100, 100}, {0, 0, 103, 103}, -1, -1},        // -3 gives -1, not -2
        {{10, 20, 110, 120}, {500, 500, 600, 600}, 10, 20},  // only sizes count
        {{-50, -40, 50, 60}, {0, 0, 20, 30}, -10, -5},
        {{0, 0, 640, 480}, {0, 0, 1000, 900}, -180, -210},  // larger than the owner
    };
    for (const Case& c : cases) {
        const POINT p = centred_position(c.owner, c.dialog);
        EXPECT_EQ(p.x, c.x) << c.owner.right << "x" << c.owner.bottom;
        EXPECT_EQ(p.y, c.y) << c.owner.right << "x" << c.owner.bottom;
    }
}

TEST_F(ProgressWindowTest, CentresOnARealWindow) {
    window.show();
    const HWND owner = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 101, 57, 401, 300, nullptr,
                                       nullptr, nullptr, nullptr);
    ASSERT_NE(owner, nullptr);
    window.center_on(owner);
    const RECT dialog = window_rect(window.dialog_handle);
    const RECT expected_owner{101, 57, 502, 357};
    const POINT expected = centred_position(expected_owner, dialog);
    EXPECT_EQ(dialog.left, expected.x);
    EXPECT_EQ(dialog.top, expected.y);
    DestroyWindow(owner);
}

// ---- States -----------------------------------------------------------------

// The title of the dialog at the moment it is first shown.
std::string first_shown_title;
LRESULT CALLBACK record_first_show(int code, WPARAM wparam, LPARAM lparam) {
    const auto* call = reinterpret_cast<const CWPSTRUCT*>(lparam);
    if (code == HC_ACTION && call->message == WM_SHOWWINDOW && call->wParam &&
        first_shown_title.empty() && GetParent(call->hwnd) == nullptr)
        first_shown_title = window_title(call->hwnd);
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

TEST_F(ProgressWindowTest, FirstShownInstallingAndCentredOnTheDesktop) {
    first_shown_title.clear();
    const HHOOK hook =
        SetWindowsHookExW(WH_CALLWNDPROC, record_first_show, nullptr, GetCurrentThreadId());
    ASSERT_NE(hook, nullptr);
    window.show();
    UnhookWindowsHookEx(hook);

    ASSERT_NE(window.dialog_handle, nullptr);
    EXPECT_TRUE(common_controls_ready);
    EXPECT_EQ(first_shown_title, "Abc - Installing Update");  // never the template's caption
    EXPECT_TRUE(IsWindowVisible(window.dialog_handle));
    EXPECT_EQ(window.bar_handle, GetDlgItem(window.dialog_handle, 1001));
    EXPECT_EQ(window.ok_button_handle, GetDlgItem(window.dialog_handle, 1005));
    EXPECT_EQ(window.base_bar_style & mode_bits, 0);
    EXPECT_EQ(bar_style(), window.base_bar_style | PBS_MARQUEE);
    EXPECT_FALSE(IsWindowVisible(window.ok_button_handle));
    EXPECT_NE(SendMessageW(window.dialog_handle, WM_GETICON, ICON_BIG, 0), 0);

    const RECT dialog = window_rect(window.dialog_handle);
    const POINT expected = centred_position(window_rect(GetDesktopWindow()), dialog);
    EXPECT_EQ(dialog.left, expected.x);
    EXPECT_EQ(dialog.top, expected.y);
}

TEST_F(ProgressWindowTest, TitlesUseAppNameAsItIsAtThatMoment) {
    window.show();
    struct Step {
        const char* app_name;
        void (ProgressWindow::*enter)();
        const char* title;
    };
    const Step steps[] = {
        {"Abc", &ProgressWindow::set_downloading, "Abc - Downloading Updates"},
        {"", &ProgressWindow::set_installing, " - Installing Update"},
        {"", &ProgressWindow::set_downloading, " - Downloading Updates"},
        // UTF-8, whether or not the ANSI code page can spell it.
        {"X y\xC3\xA9", &ProgressWindow::set_installing, "X y\xC3\xA9 - Installing Update"},
        {"\xE7\x94\xA8\xE6\x88\xB7", &ProgressWindow::set_downloading,
         "\xE7\x94\xA8\xE6\x88\xB7 - Downloading Updates"},
        {"Abc", &ProgressWindow::set_complete, "Abc - Installation Complete"},
        {"", &ProgressWindow::set_complete, " - Installation Complete"},
    };
    for (const Step& step : steps) {
        updater_config.appName = step.app_name;
        (window.*step.enter)();
        EXPECT_EQ(window_title(window.dialog_handle), step.title);
    }
}

TEST_F(ProgressWindowTest, BarHoldsExactlyOneModeBitOverTheTemplateStyle) {
    window.show();
    struct Step {
        void (ProgressWindow::*enter)();
        LONG bit;
    };
    const Step steps[] = {{&ProgressWindow::set_downloading, PBS_SMOOTH},
                          {&ProgressWindow::set_installing, PBS_MARQUEE},
                          {&ProgressWindow::set_downloading, PBS_SMOOTH},
                          {&ProgressWindow::set_downloading, PBS_SMOOTH},
                          {&ProgressWindow::set_installing, PBS_MARQUEE}};
    for (const Step& step : steps) {
        (window.*step.enter)();
        EXPECT_EQ(bar_style() & mode_bits, step.bit);
        EXPECT_EQ(bar_style() & ~mode_bits, window.base_bar_style);
        EXPECT_TRUE(IsWindowVisible(window.bar_handle));
        EXPECT_FALSE(IsWindowVisible(window.ok_button_handle));
    }
    // Downloading after installing shows a set position again.
    window.set_downloading();
    SendMessageW(window.bar_handle, PBM_SETPOS, 37, 0);
    EXPECT_EQ(SendMessageW(window.bar_handle, PBM_GETPOS, 0, 0), 37);
}

TEST_F(ProgressWindowTest, OkShownOnlyInTheCompleteState) {
    window.show();
    EXPECT_FALSE(IsWindowVisible(window.ok_button_handle));
    window.set_downloading();
    EXPECT_FALSE(IsWindowVisible(window.ok_button_handle));
    window.set_complete();
    EXPECT_TRUE(IsWindowVisible(window.ok_button_handle));
    EXPECT_FALSE(IsWindowVisible(window.bar_handle));
    EXPECT_EQ(window_title(window.dialog_handle), "Abc - Installation Complete");
}

BOOL CALLBACK count_dialog(HWND window, LPARAM count) {
    wchar_t name[32];
    if (GetClassNameW(window, name, 32) && std::wcscmp(name, L"#32770") == 0)
        ++*reinterpret_cast<int*>(count);
    return TRUE;
}

TEST_F(ProgressWindowTest, SecondShowOnlyShowsTheSameDialog) {
    window.show();
    const HWND first = window.dialog_handle;
    window.set_downloading();
    ShowWindow(first, SW_HIDE);
    window.show();
    EXPECT_EQ(window.dialog_handle, first);
    EXPECT_TRUE(IsWindowVisible(first));
    EXPECT_EQ(window_title(first), "Abc - Downloading Updates");  // state kept
    int dialogs = 0;
    EnumThreadWindows(GetCurrentThreadId(), count_dialog, reinterpret_cast<LPARAM>(&dialogs));
    EXPECT_EQ(dialogs, 1);
}

TEST(ProgressWindowLifetime, DestructorDestroysTheDialog) {
    HWND dialog = nullptr;
    {
        ProgressWindow window;
        window.show();
        dialog = window.dialog_handle;
        ASSERT_TRUE(IsWindow(dialog));
    }
    EXPECT_FALSE(IsWindow(dialog));
    ProgressWindow never_shown;  // destroying a null handle is harmless
}

// ---- The message loop -----------------------------------------------------

bool click_queued(HWND button) {
    MSG message;
    return PeekMessageW(&message, button, BM_CLICK, BM_CLICK, PM_NOREMOVE) != FALSE;
}

// A WM_CLOSE (from outside, or one left over) neither ends the complete
// state's loop nor closes the dialog: only the click behind it does.
TEST_F(ProgressWindowTest, WmCloseEndsNoLoopAndClosesNothing) {
    window.show();
    window.set_complete();
    for (HWND target : {window.dialog_handle, window.bar_handle, window.ok_button_handle})
        PostMessageW(target, WM_CLOSE, 0, 0);
    PostMessageW(window.ok_button_handle, BM_CLICK, 0, 0);
    EXPECT_TRUE(loop_ended_by_itself());
    EXPECT_TRUE(window.ok_clicked);
    EXPECT_FALSE(click_queued(window.ok_button_handle)) << "the loop ended before the click";
    EXPECT_TRUE(IsWindow(window.dialog_handle));
    EXPECT_TRUE(IsWindowVisible(window.dialog_handle));
    EXPECT_TRUE(IsWindowVisible(window.ok_button_handle));
    EXPECT_EQ(take_queued_closes(), 0);
}

TEST_F(ProgressWindowTest, LoopEndsOnWmQuit) {
    window.show();
    PostQuitMessage(0);
    EXPECT_TRUE(loop_ended_by_itself());
}

// Commands that reach the dialog procedure, seen from a hook.
std::vector<WPARAM> commands_seen;
HWND watched_dialog = nullptr;
LRESULT CALLBACK record_commands(int code, WPARAM wparam, LPARAM lparam) {
    const auto* call = reinterpret_cast<const CWPSTRUCT*>(lparam);
    if (code == HC_ACTION && call->hwnd == watched_dialog && call->message == WM_COMMAND)
        commands_seen.push_back(call->wParam);
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

TEST_F(ProgressWindowTest, EscDoesNotCloseTheDialog) {
    window.show();
    for (auto enter : {&ProgressWindow::set_installing, &ProgressWindow::set_complete}) {
        (window.*enter)();
        commands_seen.clear();
        watched_dialog = window.dialog_handle;
        const HHOOK hook =
            SetWindowsHookExW(WH_CALLWNDPROC, record_commands, nullptr, GetCurrentThreadId());
        SetFocus(window.dialog_handle);
        PostMessageW(window.dialog_handle, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
        PostMessageW(window.dialog_handle, WM_KEYUP, VK_ESCAPE, 0xC0010001);
        PostQuitMessage(0);  // the sentinel, retrieved once the queue is empty
        EXPECT_TRUE(loop_ended_by_itself());
        UnhookWindowsHookEx(hook);

        // The key went the real way (IDCANCEL reached the dialog) and was
        // ignored: the loop ended on the sentinel.
        EXPECT_EQ(commands_seen, std::vector<WPARAM>({IDCANCEL}));
        EXPECT_FALSE(window.ok_clicked);
        EXPECT_TRUE(IsWindowVisible(window.dialog_handle));
    }
}

TEST_F(ProgressWindowTest, OkClickEndsTheCompleteStateLoop) {
    window.show();
    window.set_complete();
    PostMessageW(window.ok_button_handle, BM_CLICK, 0, 0);
    EXPECT_TRUE(loop_ended_by_itself());
    EXPECT_TRUE(window.ok_clicked);
    EXPECT_EQ(take_queued_closes(), 0);  // the click posts nothing
    EXPECT_TRUE(IsWindow(window.dialog_handle));

    // Another command does not end a loop; the complete state starts afresh.
    window.set_complete();
    EXPECT_FALSE(window.ok_clicked);
    PostMessageW(window.dialog_handle, WM_COMMAND, MAKEWPARAM(1001, BN_CLICKED), 0);
    PostQuitMessage(0);
    EXPECT_TRUE(loop_ended_by_itself());
    EXPECT_FALSE(window.ok_clicked);
}

// ---- Phases -----------------------------------------------------------------

TEST_F(ProgressWindowTest, PositionsPostedFromTheWorkerMoveTheBarWithinItsRange) {
    window.show();
    window.set_downloading();
    struct Case {
        WPARAM posted;
        LRESULT shown;
    };
    const Case cases[] = {{42, 42}, {150, 100}, {static_cast<WPARAM>(-5), 0}, {100, 100}, {0, 0}};
    for (const Case& c : cases) {
        const HWND bar = window.bar_handle;
        window.run_phase([bar, c](CompletionCallback on_finish) {
            CompletionGuard guard(std::move(on_finish));
            PostMessageW(bar, PBM_SETPOS, c.posted, 0);
        });
        EXPECT_EQ(SendMessageW(window.bar_handle, PBM_GETPOS, 0, 0), c.shown) << c.posted;
    }
    // The transfer's own progress callback takes the same path.
    const HWND bar = window.bar_handle;
    window.run_phase([bar](CompletionCallback on_finish) {
        CompletionGuard guard(std::move(on_finish));
        ProgressContext progress{bar};
        (void)download_progress(&progress, 400, 100, 0, 0);
    });
    EXPECT_EQ(SendMessageW(window.bar_handle, PBM_GETPOS, 0, 0), 25);
}

TEST_F(ProgressWindowTest, BodyThatEndsAtOnce) {
    window.show();
    DWORD body_thread = 0;
    Watchdog watchdog;
    window.run_phase([&body_thread](CompletionCallback on_finish) {
        CompletionGuard guard(std::move(on_finish));
        body_thread = GetCurrentThreadId();
    });
    EXPECT_FALSE(watchdog.fired());
    EXPECT_NE(body_thread, 0u);
    EXPECT_NE(body_thread, GetCurrentThreadId());
    EXPECT_EQ(take_queued_closes(), 0);
}

TEST_F(ProgressWindowTest, RealPhasesWhoseStepsFailAtOnce) {
    const test_support::TempDir dir;
    updater_config.versionUrl = "http://127.0.0.1:1/version.json";  // nothing listens
    updater_config.tmpPatch = dir.file("tmpPatch");
    updater_config.patch = dir.file("patch");
    updater_config.patchVersion = dir.file("patchVersion");  // missing
    window.show();
    Watchdog watchdog;
    window.run_download_phase(download_body(window.bar_handle));
    EXPECT_EQ(window_title(window.dialog_handle), "Abc - Downloading Updates");
    EXPECT_EQ(GetWindowLongW(window.bar_handle, GWL_STYLE) & mode_bits, PBS_SMOOTH);
    int installer_result = 0;
    window.run_install_phase(install_body(installer_result));
    EXPECT_EQ(installer_result, -1);
    EXPECT_EQ(window_title(window.dialog_handle), "Abc - Installing Update");
    EXPECT_EQ(GetWindowLongW(window.bar_handle, GWL_STYLE) & mode_bits, PBS_MARQUEE);
    EXPECT_FALSE(watchdog.fired());
    EXPECT_EQ(take_queued_closes(), 0);
}

// A window of the main thread that a worker can ask to signal: only a
// running loop dispatches the request.
constexpr UINT signal_request = WM_APP + 1;
LRESULT CALLBACK signal_on_request(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == signal_request) SetEvent(reinterpret_cast<HANDLE>(lparam));
    return DefWindowProcW(window, message, wparam, lparam);
}

HWND make_signaller() {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = signal_on_request;
    window_class.lpszClassName = L"signaller";
    RegisterClassW(&window_class);  // fails harmlessly once the class exists
    return CreateWindowExW(0, L"signaller", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                           nullptr);
}

TEST_F(ProgressWindowTest, SecondPhaseLoopWaitsForItsOwnWorker) {
    const HWND signaller = make_signaller();
    ASSERT_NE(signaller, nullptr);
    const unique_handle pumped(CreateEventW(nullptr, TRUE, FALSE, nullptr));

    window.show();
    Watchdog watchdog;
    window.run_phase([](CompletionCallback on_finish) {  // the first phase ends at once
        CompletionGuard guard(std::move(on_finish));
    });
    bool second_saw_loop_running = false;
    window.run_phase([&, event = pumped.get()](CompletionCallback on_finish) {
        CompletionGuard guard(std::move(on_finish));
        PostMessageW(signaller, signal_request, 0, reinterpret_cast<LPARAM>(event));
        second_saw_loop_running = WaitForSingleObject(event, 10000) == WAIT_OBJECT_0;
    });
    EXPECT_TRUE(second_saw_loop_running);
    EXPECT_FALSE(watchdog.fired());
    EXPECT_EQ(take_queued_closes(), 0);
    DestroyWindow(signaller);
}

TEST_F(ProgressWindowTest, PhaseReturnsOnlyAfterItsThreadHasEnded) {
    window.show();
    HANDLE worker = nullptr;
    bool body_finished = false;
    Watchdog watchdog;
    window.run_phase([&](CompletionCallback on_finish) {
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &worker,
                        SYNCHRONIZE, FALSE, 0);
        { CompletionGuard guard(std::move(on_finish)); }
        // The end is told now; the phase must still wait for us. Linger: a
        // phase that did not join would be back in the test long before.
        Sleep(300);
        body_finished = true;
    });
    const unique_handle worker_thread(worker);
    EXPECT_TRUE(body_finished);
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(WaitForSingleObject(worker, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(watchdog.fired());
}

// ---- Modal loops and foreign messages during a phase ------------------------

// Set when the dialog enters the system's move loop.
HANDLE move_loop_entered = nullptr;
HWND move_watched = nullptr;
LRESULT CALLBACK note_move_loop(int code, WPARAM wparam, LPARAM lparam) {
    const auto* call = reinterpret_cast<const CWPSTRUCT*>(lparam);
    if (code == HC_ACTION && call->hwnd == move_watched && call->message == WM_ENTERSIZEMOVE)
        SetEvent(move_loop_entered);
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

// The worker ends while the system's modal move loop runs (a press on the
// title bar, a move or a resize): that loop, not the phase's, takes what
// comes in meanwhile. The phase still ends, after the move loop is left.
TEST_F(ProgressWindowTest, WorkerEndingDuringAMoveLoopStillEndsThePhase) {
    window.show();
    const unique_handle entered(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const unique_handle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const unique_handle body_done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    move_loop_entered = entered.get();
    move_watched = window.dialog_handle;
    const HHOOK hook =
        SetWindowsHookExW(WH_CALLWNDPROC, note_move_loop, nullptr, GetCurrentThreadId());
    ASSERT_NE(hook, nullptr);

    std::atomic<bool> in_move_loop{false};
    std::atomic<bool> escape_posted{false};
    const HWND dialog = window.dialog_handle;
    std::thread user([&] {
        PostMessageW(dialog, WM_SYSCOMMAND, SC_MOVE, 0);
        in_move_loop = WaitForSingleObject(entered.get(), 10000) == WAIT_OBJECT_0;
        SetEvent(release.get());
        WaitForSingleObject(body_done.get(), 10000);
        escape_posted = true;
        PostMessageW(dialog, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
        PostMessageW(dialog, WM_KEYUP, VK_ESCAPE, 0xC0010001);
    });
    {
        Watchdog watchdog;
        window.run_phase([&](CompletionCallback on_finish) {
            {
                CompletionGuard guard(std::move(on_finish));
                WaitForSingleObject(release.get(), 20000);
            }
            SetEvent(body_done.get());
        });
        EXPECT_FALSE(watchdog.fired()) << "the phase hung after the move loop";
        EXPECT_TRUE(escape_posted) << "the phase ended inside the move loop";
    }
    user.join();
    UnhookWindowsHookEx(hook);
    EXPECT_TRUE(in_move_loop) << "the move loop was never entered";
    EXPECT_TRUE(IsWindowVisible(window.dialog_handle));
    EXPECT_EQ(take_queued_closes(), 0);
}

// Set when the loop retrieves a WM_CLOSE for the watched dialog.
HANDLE close_retrieved = nullptr;
LRESULT CALLBACK note_close_retrieved(int code, WPARAM wparam, LPARAM lparam) {
    const auto* message = reinterpret_cast<const MSG*>(lparam);
    if (code == HC_ACTION && message->message == WM_CLOSE && message->hwnd == move_watched)
        SetEvent(close_retrieved);
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

// A WM_CLOSE from outside (a polite end of the task) during a phase: the
// phase neither ends early nor stops pumping, and the dialog stays.
TEST_F(ProgressWindowTest, ForeignWmCloseNeitherEndsNorStallsAPhase) {
    const HWND signaller = make_signaller();
    ASSERT_NE(signaller, nullptr);
    const unique_handle retrieved(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const unique_handle pumped(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    close_retrieved = retrieved.get();
    window.show();
    move_watched = window.dialog_handle;
    const HHOOK hook =
        SetWindowsHookExW(WH_GETMESSAGE, note_close_retrieved, nullptr, GetCurrentThreadId());
    ASSERT_NE(hook, nullptr);

    bool close_seen = false;
    bool still_pumped = false;
    bool dialog_kept = false;
    const HWND dialog = window.dialog_handle;
    {
        Watchdog watchdog;
        window.run_phase([&](CompletionCallback on_finish) {
            CompletionGuard guard(std::move(on_finish));
            PostMessageW(dialog, WM_CLOSE, 0, 0);
            close_seen = WaitForSingleObject(retrieved.get(), 10000) == WAIT_OBJECT_0;
            PostMessageW(signaller, signal_request, 0, reinterpret_cast<LPARAM>(pumped.get()));
            still_pumped = WaitForSingleObject(pumped.get(), 10000) == WAIT_OBJECT_0;
            dialog_kept = IsWindow(dialog) && IsWindowVisible(dialog);
        });
        EXPECT_FALSE(watchdog.fired());
    }
    UnhookWindowsHookEx(hook);
    EXPECT_TRUE(close_seen);
    EXPECT_TRUE(still_pumped) << "the loop ended on the foreign WM_CLOSE";
    EXPECT_TRUE(dialog_kept);
    EXPECT_TRUE(IsWindowVisible(window.dialog_handle));
    DestroyWindow(signaller);
}

TEST_F(ProgressWindowTest, ExceptionFromABodyEndsItsPhaseWithOneClose) {
    window.show();
    const PhaseBody throwing_bodies[] = {
        [](CompletionCallback on_finish) {
            CompletionGuard guard(std::move(on_finish));
            throw std::runtime_error("file locked");
        },
        [](CompletionCallback) { throw 42; },  // before any guard exists
    };
    for (const PhaseBody& body : throwing_bodies) {
        Watchdog watchdog;
        window.run_phase(body);
        EXPECT_FALSE(watchdog.fired());
        EXPECT_EQ(take_queued_closes(), 0);
    }
    // The next phase still waits for its own message.
    bool ran = false;
    window.run_phase([&ran](CompletionCallback on_finish) {
        CompletionGuard guard(std::move(on_finish));
        ran = true;
    });
    EXPECT_TRUE(ran);
}

}  // namespace
