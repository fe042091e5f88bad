/*
 * Turns a command line into one command's run and an exit status. Each call builds its own command
 * objects, lets them declare their options on CLI11 subcommands, parses, rejects leftover words,
 * then hands over the streams and the settings store. Usage errors, from parsing here or from the
 * command itself, meet in one handler that prints the message and returns 2. A separate check,
 * which parses nothing, decides whether a single argument is a path for the window.
 */
#include "cli/Commands.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/Version.h"
#include "cli/Command.h"
#include "cli/WalkOptions.h"

namespace batsift {

std::string usageText() {
    return "usage:\n"
#ifdef BATSIFT_HAVE_GUI
           "  batsift                      open the window\n"
           "  batsift PATH                 open the window with PATH (a recording, raw file or card) chosen\n"
#endif
           "  batsift calls SOURCE [--block-size BYTES] [--skip-blocks K] [--sample-rate HZ] [--channel N]\n"
           "               [--set KEY=VALUE]... [--csv] [--calls FILE.csv] [--force] [--jobs N]\n"
           "               [--exclude GLOB]... [--shard K/N] [--manifest FILE]\n"
           "  batsift scan SOURCE [-o DIR] [--prefix P] [--format raw|wav] [--block-size BYTES] [--skip-blocks K]\n"
           "               [--sample-rate HZ] [--channel N] [--set KEY=VALUE]... [--calls FILE.csv] [--jobs N]\n"
           "               [--exclude GLOB]... [--shard K/N] [--manifest FILE]\n"
           "  batsift merge MANIFEST... -o TABLE.csv\n"
           "  batsift slurm calls|scan FOLDER -o OUT [--tasks N] [--max-running M] [--sbatch ARGS]\n"
           "               [--node-setup FILE] [--dry-run] [walk options]\n"
           "  batsift activity TABLE.csv... -o NIGHTS.csv [--plot FILE.svg|FILE.png] [--recordings REC.csv...]\n"
           "               [--site-from FIELD] [--pass-gap S] [--pass-min-calls N]\n"
           "  batsift sonagram SOURCE [--block-size BYTES] [--block N] [--width W] [--sample-rate HZ] [--channel N]\n"
           "               -o FILE.png [--force]\n"
           "  batsift settings | settings set KEY VALUE | settings reset [KEY]\n"
           "  batsift COMMAND --help       the options of one command;  batsift --version\n"
           "SOURCE is a recording (WAV, RF64, W64, FLAC), a raw recording (16-bit signed little-endian mono,\n"
           "500 kHz unless --sample-rate says otherwise), a card's device node, or for calls and scan a folder\n"
           "of recordings (.wav .flac .w64 .raw, walked recursively in name order);\n"
           "put -- before a SOURCE whose name begins with '-'.\n";
}

namespace {

// New objects on each call, so option values parsed in one run can't leak into the next. A command
// missing here is unknown to both the parser and windowSourceArgument.
std::vector<std::unique_ptr<Command>> allCommands() {
    std::vector<std::unique_ptr<Command>> commands;
    commands.push_back(makeCallsCommand());
    commands.push_back(makeScanCommand());
    commands.push_back(makeSonagramCommand());
    commands.push_back(makeSettingsCommand());
    commands.push_back(makeMergeCommand());
    commands.push_back(makeSlurmCommand());
    commands.push_back(makeActivityCommand());
    return commands;
}

}  // namespace

std::optional<std::string> windowSourceArgument(const std::vector<std::string>& args) {
    if (args.size() != 2 || args[1].empty() || args[1][0] == '-' || args[1] == "help") return std::nullopt;
    // Command names win over files: with a file called scan in the current folder, "batsift scan"
    // is still the command, while "batsift ./scan" names the file.
    for (const auto& c : allCommands()) {
        if (args[1] == c->name()) return std::nullopt;
    }
    // A word that names nothing stays a mistyped command.
    struct stat st {};
    // stat follows symbolic links, so a link whose target is gone counts as naming nothing.
    if (::stat(args[1].c_str(), &st) != 0) return std::nullopt;
    return args[1];
}

int runCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               SettingsStore& persistentStore, bool errIsTerminal, std::function<void(const RunStats&)> afterBlock,
               WalkObserver observer) {
    // Both cases print the usage to out, but only an explicit help succeeds; a bare "batsift"
    // returns 2. Past this point args[1] exists.
    if (args.size() < 2 || args[1] == "help") {
        out << usageText();
        return args.size() < 2 ? 2 : 0;
    }
    // Declared before app so that it is destroyed after it: subs keeps raw pointers into this
    // vector, and options may be bound to the commands' own fields.
    std::vector<std::unique_ptr<Command>> commands = allCommands();

    CLI::App app{"batsift: bat calls off recorder cards and recordings", "batsift"};
    app.set_version_flag("--version", std::string("batsift ") + kVersion);
    // Zero is allowed, so a parse can succeed without a command; the throw after the loop below
    // covers that.
    app.require_subcommand(0, 1);
    std::vector<std::pair<CLI::App*, Command*>> subs;
    for (auto& c : commands) {
        CLI::App* sub = app.add_subcommand(c->name(), c->summary());
        sub->allow_extras();  // reported below in our own words
        c->define(*sub);
        subs.emplace_back(sub, c.get());
    }
    try {
        // The inner try translates CLI11's exceptions. The UsageErrors its handlers throw leave it
        // and reach the outer catch, as do those from cmd->run().
        try {
            std::vector<std::string> rest(args.begin() + 1, args.end());
            std::reverse(rest.begin(), rest.end());  // CLI11 takes the arguments last first
            app.parse(rest);
        } catch (const CLI::CallForHelp& e) {
            // With no subcommand parsed yet, the help asked for is the program's own.
            out << (app.get_subcommands().empty() ? usageText() : app.get_subcommands().front()->help("batsift"));
            return 0;
        } catch (const CLI::CallForVersion& e) {
            out << e.what() << "\n";
            return 0;
        } catch (const CLI::ExtrasError& e) {
            // Extras of a subcommand are kept for it; these came before any command.
            throw UsageError{args[1][0] == '-' ? "unknown option " + args[1] : "unknown command '" + args[1] + "'"};
        } catch (const CLI::ParseError& e) {
            throw UsageError{std::string(e.what())};
        }
        for (auto& [sub, cmd] : subs) {
            if (!sub->parsed()) continue;
            for (const std::string& extra : sub->remaining()) {
                if (extra == "--") continue;
                // A lone "-" is too short to be an option and is reported as an unexpected
                // argument.
                if (extra.size() > 1 && extra[0] == '-') throw UsageError{"unknown option " + extra};
                throw UsageError{"unexpected argument '" + extra + "'"};
            }
            // Moving out of the parameters inside a loop is sound because the return below ends it
            // on the first parsed subcommand.
            CommandIO io{out, err, persistentStore, errIsTerminal, std::move(afterBlock), args, std::move(observer)};
            return cmd->run(io);
        }
        throw UsageError{"unknown command '" + args[1] + "'"};
    } catch (const UsageError& e) {
        err << "batsift: " << e.message << " (see 'batsift help')\n";
        return 2;
    }
}

}  // namespace batsift
