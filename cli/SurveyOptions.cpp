/*
 * Takes a walk's survey options from the command line to the walk itself. define() binds them as
 * text, parse() checks them and fills times, and apply() copies the outcome into the walk's
 * request, so parse() has to come before apply(). A command that starts other walks uses
 * tableRuleArgs() to pass the typed texts on instead. During the walk, ReviewFiles writes the
 * label and selection tables into the folders that parse() has checked.
 */
#include "cli/SurveyOptions.h"

#include <charconv>
#include <cmath>

#include "cli/WalkOptions.h"
#include "files/OutputFiles.h"
#include "settings/SettingsCatalog.h"

namespace batsift {

// The table rules are bound by a method of their own, so that a command can offer them without the
// options that write further files.
void SurveyOptions::define(CLI::App& sub, bool provenanceOption) {
    sub.add_option("--recordings", recordings,
                   "also write a table of the recordings walked, one row each (also those without calls, damaged or "
                   "not walked), a new file")
        ->option_text("FILE.csv");
    defineTableRules(sub);
    sub.add_option("--raven", raven, "write a Raven selection table per recording with calls (and per extract) into DIR")
        ->option_text("DIR");
    sub.add_option("--audacity", audacity, "write an Audacity label track per recording with calls (and per extract) into DIR")
        ->option_text("DIR");
    if (provenanceOption) {
        sub.add_option("--provenance", provenance,
                       "with the table on standard output: write what made it (version, command, settings, time "
                       "rules) to FILE.json, a new file")
            ->option_text("FILE.json");
    }
}

std::vector<std::string> SurveyOptions::tableRuleArgs() const {
    std::vector<std::string> args;
    // The pairs point at the members, so nothing is copied until an option turns out to be given.
    // With just --pass-gap 2 the result is "--pass-gap", "2". The texts go out unparsed, and the
    // receiving walk checks them again.
    for (const auto& [option, text] : {std::pair{"--start-time", &startTimeText}, std::pair{"--timezone", &timeZoneText},
                                       std::pair{"--pass-gap", &passGapText},
                                       std::pair{"--pass-min-calls", &passMinCallsText}}) {
        if (!text->empty()) args.insert(args.end(), {option, *text});
    }
    return args;
}

void SurveyOptions::defineTableRules(CLI::App& sub) {
    sub.add_option("--start-time", startTimeText,
                   "when the first sample was recorded, for a source whose GUANO and file name give no time (a raw "
                   "card), ISO 8601")
        ->option_text("ISO8601");
    sub.add_option("--timezone", timeZoneText,
                   "the time zone of times written without a UTC offset: +HH:MM, UTC or a tz database name such as "
                   "Europe/Berlin")
        ->option_text("ZONE");
    sub.add_option("--pass-gap", passGapText, "largest gap in seconds between the calls of a pass (default 1)")
        ->option_text("S");
    sub.add_option("--pass-min-calls", passMinCallsText, "calls that make a bat pass (default 3)")->option_text("N");
}

// Fields of times are set only for options that were given; the others keep the defaults of
// CallTimeRules. The first unusable text ends the check by throwing.
void SurveyOptions::parse() {
    if (!startTimeText.empty()) {
        times.startTime = RecordingTime::parse(startTimeText);
        if (!times.startTime) {
            throw UsageError{"--start-time takes a date and time in ISO 8601 (2024-06-12T21:30:00, with or without "
                             "an offset such as +02:00), not '" + startTimeText + "'"};
        }
        times.startTimeText = startTimeText;
    }
    if (!timeZoneText.empty()) {
        std::string why;
        times.zone = TimeZoneRule::parse(timeZoneText, &why);
        if (!times.zone) throw UsageError{"--timezone: " + why};
    }
    if (!passGapText.empty()) {
        double g = NAN;
        // from_chars ignores the locale and stops at the first character that does not fit, so the
        // end is tested too: "0.5" passes, "2s" and "0,5" do not. It also reads "nan", which !(g >
        // 0) refuses where g <= 0 would let it through; "inf" fails the upper limit.
        const auto [end, ec] = std::from_chars(passGapText.data(), passGapText.data() + passGapText.size(), g);
        if (ec != std::errc{} || end != passGapText.data() + passGapText.size() || !(g > 0) || g > 3600) {
            throw UsageError{"--pass-gap takes seconds above 0 (at most 3600), not '" + passGapText + "'"};
        }
        times.passes.gapSeconds = g;
    }
    if (!passMinCallsText.empty()) {
        times.passes.minCalls =
            static_cast<int>(wholeNumberOption("--pass-min-calls", passMinCallsText, 1, 1000000, "a number of calls"));
    }
    // The folders are checked before the walk, so that a bad one is reported at once and not after
    // the first recording has been analysed. An empty name means that kind of table is not wanted.
    for (const auto& [option, folder] : {std::pair{"--raven", &raven}, std::pair{"--audacity", &audacity}}) {
        std::string why;
        if (!folder->empty() && !checkOutputFolder(*folder, &why)) {
            throw UsageError{std::string(option) + " " + displayPath(*folder) + ": " + why};
        }
    }
}

void SurveyOptions::apply(FolderWalkRequest& walk, const CommandIO& io, const SettingsStore& store, bool replace,
                          const std::string& keepRule) const {
    walk.times = times;
    // Without --recordings the request's own setting for that table is left untouched.
    if (!recordings.empty()) {
        walk.recordings.kind = WalkTable::Kind::File;
        walk.recordings.path = recordings;
        walk.recordings.replace = replace;
    }
    walk.provenance.commandLine = io.commandLine;
    // The provenance thus names at least the program when the caller supplied no command line.
    if (walk.provenance.commandLine.empty()) walk.provenance.commandLine = {"batsift"};
    walk.provenance.detectorSettings = detectorSettingsAsUsed(store);
    walk.provenance.keepRule = keepRule;
    walk.provenance.standardOutputPath = provenance;
}

std::vector<std::pair<std::string, std::string>> detectorSettingsAsUsed(const SettingsStore& store) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const SettingInfo& s : detectorSettings()) {
        // A stored value counts only if it reads as the setting's own type; otherwise the
        // default's text is listed. objectForKey is dereferenced only after such a read has
        // succeeded, and it supplies the value as stored, not a reformatted number.
        const bool reads = s.isBool ? store.boolValue(s.key).has_value() : store.floatValue(s.key).has_value();
        out.emplace_back(s.key, reads ? *store.objectForKey(s.key) : s.defaultText);
    }
    return out;
}

// Walk threads may call this at the same time: the count and the failure flag are atomic, and the
// options are only read. The flag belongs to the caller and has to outlive this object.
void ReviewFiles::write(WalkConsole& console, const std::string& stem, const std::string& beginPath,
                        const std::vector<ReviewCall>& calls) {
    if (calls.empty()) return;
    // Books one table's result: a success is counted, a failure is reported and remembered but not
    // thrown, so the other table is still written and the walk goes on.
    auto said = [&](const char* what, const NewFileResult& r) {
        if (r.ok) {
            ++written_;
            return;
        }
        failed_ = true;
        console.say(std::string("the ") + what + " of " + displayPath(beginPath) + " is not saved: " +
                    displayPath(r.path) + ": " + r.error);
    };
    if (!o_.raven.empty()) said("Raven selection table", writeRavenTable(o_.raven, stem, beginPath, calls));
    if (!o_.audacity.empty()) said("Audacity label track", writeAudacityLabels(o_.audacity, stem, calls));
}

}  // namespace batsift
