/*
 * Declares, checks and re-emits the two options that shape output file names and format, and vets
 * the output folder of a folder walk. The texts stay as typed: parse() reads them without changing
 * them, so args() can hand the same values on. Bad values are thrown as UsageError.
 */
#include "cli/FileOptions.h"

#include "cli/Command.h"
#include "sources/SourceSet.h"

namespace batsift {

void FileOptions::define(CLI::App& sub) {
    sub.add_option("--prefix", prefix,
                   "the first part of every file name (default: a recording's name; put before each recording's "
                   "name for a folder)")
        ->option_text("P");
    sub.add_option("--format", formatText, "the files: raw (no header) or wav (with GUANO metadata); default: raw "
                                           "for raw sources and cards, wav for recordings")
        ->option_text("raw|wav");
}

// An empty text counts as not given, so "--format" with an empty value also yields no format. The
// match is exact: "WAV" is refused.
std::optional<OutputFormat> FileOptions::parse() const {
    if (prefix.find('/') != std::string::npos) {
        throw UsageError{"--prefix must not contain '/': files go into the output folder only"};
    }
    if (formatText == "raw") return OutputFormat::Raw;
    if (formatText == "wav") return OutputFormat::Wav;
    if (!formatText.empty()) throw UsageError{"--format takes raw or wav, not '" + formatText + "'"};
    return std::nullopt;
}

// Checks nothing, so call parse() first. Option and value are separate elements, unquoted: wav and
// prefix A give --format, wav, --prefix, A.
std::vector<std::string> FileOptions::args() const {
    std::vector<std::string> a;
    if (!formatText.empty()) a.insert(a.end(), {"--format", formatText});
    if (!prefix.empty()) a.insert(a.end(), {"--prefix", prefix});
    return a;
}

void checkFolderOutput(const std::string& outputDir, const std::string& folder) {
    if (outputDir.empty()) throw UsageError{"a folder SOURCE needs -o DIR, a folder outside it"};
    if (pathInside(outputDir, folder)) {
        throw UsageError{"-o " + displayPath(outputDir) + " lies inside " + displayPath(folder) +
                         ": the next walk of the folder would take its files for recordings"};
    }
}

}  // namespace batsift
