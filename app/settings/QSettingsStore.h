// The persistent settings store: QSettings under organisation and application
// "batsift" (on Linux ~/.config/batsift/batsift.conf, or below $XDG_CONFIG_HOME).
// Values are kept as text, as typed. Main thread, or any single thread at a time.
#pragma once

#include <QSettings>

#include "base/SettingsStore.h"

namespace batsift {

class QSettingsStore : public SettingsStore {
public:
    QSettingsStore();
    std::optional<std::string> objectForKey(const std::string& key) const override;
    void setObject(const std::string& key, const std::string& value) override;
    void removeObject(const std::string& key) override;
    void sync();

private:
    mutable QSettings settings_;
};

}  // namespace batsift
