/*
 * Renders a report either as text lines or as one JSON document. render_text and render_json take
 * the same Report and Verdict and share level_name for the level words. Escaping happens only
 * here, through net::printable for text and terminal_json for JSON, so both must be handed the
 * strings unescaped. The finding ids appear in the JSON alone.
 */
#include "publish/report/report_render.h"

#include <ostream>

#include <nlohmann/json.hpp>

#include "net/printable.h"

const char* level_name(Finding::Level level) {
    switch (level) {
        case Finding::ok:
            return "ok";
        case Finding::note:
            return "note";
        case Finding::warning:
            return "warning";
        case Finding::error:
            return "error";
    }
    return "";
}

nlohmann::ordered_json findings_json(const std::vector<Finding>& findings) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Finding& finding : findings)
        list.push_back({{"level", level_name(finding.level)},
                        {"id", finding.id},
                        {"message", finding.message}});
    return list;
}

// Messages quote the network (a Location header, the library's message, the
// manifest's strings): every control character is escaped on the way out.
void render_findings_text(const std::vector<Finding>& findings, std::ostream& out) {
    for (const Finding& finding : findings) {
        std::string level = level_name(finding.level);
        // Pads to eight columns so that the messages line up: "ok" gets six spaces, "warning", the
        // longest, gets one.
        level.resize(8, ' ');
        out << level << net::printable(finding.message) << "\n";
    }
}

std::string terminal_json(const nlohmann::ordered_json& document) {
    // Without the replace handler, dump throws on a string that is not valid UTF-8.
    return document.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

void render_text(const Report& report, const Verdict& verdict, std::ostream& out) {
    render_findings_text(report.findings, out);
    out << (verdict.passed ? "staged   " : "refused  ") << net::printable(verdict.text) << "\n";
}

void render_json(const Report& report, const Verdict& verdict, std::ostream& out) {
    // The ordered type keeps the keys in the order they are assigned below. A status or size that
    // was not filled in goes out as -1.
    nlohmann::ordered_json document;
    document["staged"] = verdict.passed;
    document["verdict"] = verdict.text;
    document["version"] = report.version;
    document["manifestStatus"] = report.manifest_status;
    document["manifestBytes"] = report.manifest_bytes;
    document["packageStatus"] = report.package_status;
    document["packageBytes"] = report.package_bytes;
    document["findings"] = findings_json(report.findings);
    out << terminal_json(document);
}
