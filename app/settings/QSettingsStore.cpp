/*
 * Keeps settings in the user's native Qt store, converting keys and values between std::string and
 * QString. Each change is synced at once, so it does not wait in memory for Qt to write it later.
 */
#include "settings/QSettingsStore.h"

namespace batsift {

QSettingsStore::QSettingsStore() : settings_(QSettings::NativeFormat, QSettings::UserScope, "batsift", "batsift") {}

std::optional<std::string> QSettingsStore::objectForKey(const std::string& key) const {
    const QString k = QString::fromStdString(key);
    // Checking first tells a missing key from one stored with an empty value, which value() alone
    // would both turn into an empty string.
    if (!settings_.contains(k)) return std::nullopt;
    return settings_.value(k).toString().toStdString();
}

void QSettingsStore::setObject(const std::string& key, const std::string& value) {
    settings_.setValue(QString::fromStdString(key), QString::fromStdString(value));
    settings_.sync();
}

void QSettingsStore::removeObject(const std::string& key) {
    settings_.remove(QString::fromStdString(key));
    settings_.sync();
}

void QSettingsStore::sync() { settings_.sync(); }

}  // namespace batsift
