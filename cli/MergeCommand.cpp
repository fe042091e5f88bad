// batsift merge: joins the table parts of a folder's shards, named by their
// manifests, into the table a one-machine walk of the folder writes.
//
// The tables name each recording in their "source" column as the walk was
// given it: the manifests' folder, a slash, its path relative to the folder.
// Status 0 merged; 1 refused (nothing written) or merged from parts that did
// not read everything (as the one-machine walk would have said); 2 bad usage.
#include "cli/Command.h"
#include "archive/ShardMerge.h"

namespace batsift {
namespace {

class MergeCommand : public Command {
public:
    const char* name() const override { return "merge"; }
    const char* summary() const override { return "join the table parts of a folder's shards into one table"; }
    void define(CLI::App& sub) override {
        sub.add_option("MANIFEST", manifests_, "the manifests of the parts (--manifest of calls or scan), one for each shard");
        sub.add_option("-o", output_, "the merged table, a new file (one that holds exactly this table counts as written)")
            ->option_text("TABLE.csv");
    }
    int run(CommandIO& io) override {
        if (manifests_.empty()) throw UsageError{"no MANIFEST given"};
        if (output_.empty()) throw UsageError{"merge needs -o TABLE.csv"};
        MergeOptions options;
        options.path_column = "source";
        options.folder_prefix = true;
        std::string error;
        MergeNotes notes;
        if (!mergeShardFiles(manifests_, output_, options, &error, &notes)) {
            io.err << "batsift: " << error << "\n";
            return 1;
        }
        if (notes.already_there) {
            io.out << displayPath(output_) << " holds this table already; nothing written\n";
        } else {
            io.out << manifests_.size() << (manifests_.size() == 1 ? " part" : " parts") << " merged into "
                   << displayPath(output_);
            if (notes.excluded > 0) io.out << " (" << notes.excluded << " recordings of the folder excluded)";
            io.out << "\n";
        }
        for (const std::string& line : notes.not_read) io.err << "batsift: not read: " << line << "\n";
        return notes.not_read.empty() ? 0 : 1;
    }

private:
    std::vector<std::string> manifests_;
    std::string output_;
};

}  // namespace

std::unique_ptr<Command> makeMergeCommand() { return std::make_unique<MergeCommand>(); }

}  // namespace batsift
