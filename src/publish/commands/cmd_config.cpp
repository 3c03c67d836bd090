// updater-publish config: a complete updater.cfg the updater loads.

#include <ostream>
#include <string>
#include <vector>

#include "publish/commands/commands.h"
#include "publish/platform/file_io.h"
#include "publish/rules/settings.h"
#include "publish/rules/windows_names.h"
#include "update/config.h"

namespace {

// publicKey's option names the PEM file its value is read from; every other
// option is the value itself.
bool is_read_from_file(const SettingKey& key) { return key.kind == SettingKind::public_key; }

// Fills an UpdaterConfig from the options, has the set diagnosed, and writes it only when no
// diagnosis objects. An existing --out file is therefore left alone when a value is refused.
int run_config(const Invocation& call, std::ostream& out, std::ostream& err) {
    UpdaterConfig values;
    // The same settings_keys table produces the required options and the usage text below, so a
    // key added there is parsed, documented and stored without a change to this loop.
    for (const SettingKey& key : settings_keys) {
        const std::string option = setting_option_name(key);
        // key.field is a pointer to a member, and the reference makes both branches below write
        // straight into values.
        std::string& value = values.*key.field;
        if (!is_read_from_file(key)) {
            value = call.value(option);
        } else if (!read_whole_file(call.value(option), value)) {
            return failure(call, err, "cannot read the public key " + call.value(option));
        }
    }
    // An empty string means no problem. The updater's folder is passed separately since it helps
    // to judge versionsDir but is no setting itself.
    if (const std::string problem = diagnose_config(values, call.value("updater-dir"));
        !problem.empty()) {
        return failure(call, err, problem);
    }
    // A file setting that names the updater's own file breaks every start.
    const std::string updater_name = call.value("updater-name", "updater.exe");
    // Checked before it is used in the comparison below, so a bad --updater-name is reported as
    // such and not as a clash with a setting.
    if (const std::string problem = diagnose_updater_name(updater_name); !problem.empty())
        return failure(call, err, problem);
    // Pairs each file setting's key with its value, so the diagnosis has the name of the setting
    // at hand as well as the path.
    std::vector<std::pair<std::string, std::string>> files;
    for (const SettingKey& key : settings_keys)
        if (key.kind == SettingKind::file) files.emplace_back(key.name, values.*key.field);
    if (const std::string problem =
            diagnose_updater_file(files, updater_name, call.value("updater-dir"));
        !problem.empty()) {
        return failure(call, err, problem);
    }

    const std::string document = config_document(values);
    std::string error;
    const std::string out_path = call.value("out");
    if (!emit(document, out_path, out, error)) return failure(call, err, error);
    // Only a real file can be loaded back; with an empty out_path the document went to stdout.
    if (!out_path.empty() && load_config("", "", out_path) != 0) {
        return failure(call, err, "the updater would not load the written " + out_path);
    }
    return exit_ok;
}

// One option per key of updater.cfg, then the command's own.
std::vector<Option> config_options() {
    // The setting options are all required, so run_config can read each of them without asking
    // whether it was given. The three added after them are optional.
    std::vector<Option> options;
    for (const SettingKey& key : settings_keys)
        options.push_back(Option::required(setting_option_name(key)));
    options.push_back(Option::value("updater-dir"));
    options.push_back(Option::value("updater-name"));
    options.push_back(Option::value("out"));
    return options;
}

// Builds the help from settings_keys: first the synopsis, then fixed text, then one entry per key.
// A new key appears in the first and last part by itself, while the middle part names some
// settings literally and has to be kept in step by hand.
std::string config_usage() {
    std::vector<std::string> words = {"usage:", "updater-publish", "config"};
    for (const SettingKey& key : settings_keys) {
        words.push_back("--" + setting_option_name(key));
        words.push_back(setting_words(key).value_name);
    }
    // Each option and its value are separate words, as in the loop above, so the brackets are
    // split: one opens on the option and closes on the value.
    words.insert(words.end(), {"[--updater-dir", "DIR\\]", "[--updater-name", "NAME]", "[--out",
                               "updater.cfg]"});
    std::string usage = usage_line(words);
    usage +=
        "\n"
        "Writes a complete updater.cfg (to stdout, or replacing the --out file) with publicKey "
        "taken\n"
        "from the PEM file. The file options are relative to the updater's folder; --versions-dir "
        "is\n"
        "relative to the folder two levels above it (the installation root) and must end with a\n"
        "backslash. The updater removes everything in versionsDir but the installed version, so a\n"
        "versionsDir that is empty, the root or outside it is refused; --updater-dir names the\n"
        "updater's folder relative to the root (for example program\\bin\\) and refuses a\n"
        "versionsDir that is that folder or holds it. An appName with a backslash is refused, and\n"
        "so is a file setting (currentVersion, patchVersion, tmpPatch, patch, app) that names the\n"
        "updater's own file, updater.exe or NAME with --updater-name, compared as Windows "
        "compares\n"
        "names (letter case, trailing dots and blanks): a patch naming it makes every start find\n"
        "its installer in use and end with -1, an app naming it makes every start start itself\n"
        "again. See docs/configuration.md.\n"
        "\n";
    for (const SettingKey& key : settings_keys) {
        const SettingWords said = setting_words(key);
        usage += hanging("  --" + setting_option_name(key) + " " + said.value_name,
                         std::string("sets ") + key.name + ": " + said.help, 28);
    }
    return usage;
}

}  // namespace

// config_options() and config_usage() run while this object is initialised, not when the command
// is called, so settings_keys and the helpers they use must be ready by then.
const Command config_command{
    "config", "write an updater.cfg", config_options(), 0, config_usage(), run_config,
};
