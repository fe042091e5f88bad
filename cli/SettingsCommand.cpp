// batsift settings: list, set and reset the stored detector settings.
#include <cstdio>

#include "cli/Command.h"
#include "settings/SettingsCatalog.h"

namespace batsift {
namespace {

// One positional list holds the action and its arguments, and run() tells the forms apart by the
// first word and the number of words.
class SettingsCommand : public Command {
public:
    const char* name() const override { return "settings"; }
    const char* summary() const override { return "list the detector settings; 'set KEY VALUE'; 'reset [KEY]'"; }
    void define(CLI::App& sub) override {
        // "settings set KEY 5" arrives as the three words "set", "KEY" and "5".
        sub.add_option("ACTION", words_, "nothing (list), 'set KEY VALUE' or 'reset [KEY]'");
    }
    int run(CommandIO& io) override {
        SettingsStore& store = io.persistentStore;
        if (words_.empty()) {
            char line[256];
            for (const SettingInfo& s : detectorSettings()) {
                // No value means the key is not stored: the row then shows the catalogue's default
                // and is marked so.
                std::optional<std::string> v = store.objectForKey(s.key);
                std::snprintf(line, sizeof line, "%-14s %-12s %-22s %s\n", s.key, v ? v->c_str() : s.defaultText,
                              s.unit, v ? "" : "(default)");
                io.out << line;
            }
            return 0;
        }
        if (words_[0] == "set" && words_.size() == 3) {
            const SettingInfo* info = findSetting(words_[1]);
            if (!info) throw UsageError{"unknown settings key '" + words_[1] + "'"};
            std::string normalised, error;
            // Checked before anything is stored, so a bad value leaves the old setting in place.
            // What is stored is the normalised text, not the words as typed.
            if (!validateSetting(*info, words_[2], &normalised, &error)) throw UsageError{error};
            store.setObject(info->key, normalised);
            const std::string note = runOverrideNote(info->key, normalised);
            // Only a remark: the value is stored and the status stays 0.
            if (!note.empty()) io.err << "batsift: stored; note: " << note << "\n";
            return 0;
        }
        if (words_[0] == "reset" && words_.size() <= 2) {
            if (words_.size() == 2) {
                const SettingInfo* info = findSetting(words_[1]);
                if (!info) throw UsageError{"unknown settings key '" + words_[1] + "'"};
                store.removeObject(info->key);
            } else {
                // Removes the catalogue's keys one by one; other entries of the store are not
                // touched.
                for (const SettingInfo& s : detectorSettings()) store.removeObject(s.key);
            }
            return 0;
        }
        // Reached by an unknown action and by a wrong number of words, such as "set KEY" without a
        // value.
        throw UsageError{"settings takes no arguments, 'set KEY VALUE' or 'reset [KEY]'"};
    }

private:
    std::vector<std::string> words_;
};

}  // namespace

std::unique_ptr<Command> makeSettingsCommand() { return std::make_unique<SettingsCommand>(); }

}  // namespace batsift
