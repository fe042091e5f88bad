// A settings store shared by threads: every access to the inner store under one lock.
// The window's detector reads the persistent store on the run's worker thread
// while the main thread may write it (run start, settings dialog).
#pragma once

#include <mutex>

#include "base/SettingsStore.h"

namespace batsift {

class LockedSettingsStore : public SettingsStore {
public:
    explicit LockedSettingsStore(SettingsStore& inner) : inner_(inner) {}
    std::optional<std::string> objectForKey(const std::string& key) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return inner_.objectForKey(key);
    }
    void setObject(const std::string& key, const std::string& value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        inner_.setObject(key, value);
    }
    void removeObject(const std::string& key) override {
        std::lock_guard<std::mutex> lock(mutex_);
        inner_.removeObject(key);
    }

private:
    SettingsStore& inner_;
    mutable std::mutex mutex_;
};

}  // namespace batsift
