#include "app/platform/user_defaults.h"

#include "core/platform/error.h"
#include "core/platform/fs.h"

#include <QStandardPaths>

QString defaultsKeyName(DefaultsKey key) {
    switch (key) {
    case DefaultsKey::destinationRoot: return QStringLiteral("destinationRoot");
    case DefaultsKey::archiveOwner: return QStringLiteral("archiveOwner");
    case DefaultsKey::onboardingCompleted: return QStringLiteral("onboardingCompleted");
    case DefaultsKey::onboardingSkipped: return QStringLiteral("onboardingSkipped");
    }
    return {};
}

SettingsUserDefaults::SettingsUserDefaults() {
    // QSettings reads its file as it is made, and would wait on a pipe or read
    // a device without end: the file is looked at first.
    const QString file = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                         QStringLiteral("/com.dunholt.kelvara.ini");
    try {
        kx::fs::readFileIfExists(file.toStdString());
    } catch (const kx::Error& e) {
        problem_ = "Your settings at " + file + " could not be read (" + QString::fromStdString(e.what()) +
                   "). Kelvara is using its default settings and will NOT overwrite that file. "
                   "Repair or move it, then restart.";
        return;
    }
    settings_ = std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                            QStringLiteral("com.dunholt.kelvara"));
}

QVariant SettingsUserDefaults::value(DefaultsKey key) const {
    return settings_ ? settings_->value(defaultsKeyName(key)) : session_.value(defaultsKeyName(key));
}

std::optional<QString> SettingsUserDefaults::string(DefaultsKey key) const {
    const QVariant v = value(key);
    if (!v.isValid() || v.typeId() != QMetaType::QString) return std::nullopt;
    return v.toString();
}

void SettingsUserDefaults::store(DefaultsKey key, const QVariant& value) {
    if (!settings_) {
        session_.insert(defaultsKeyName(key), value);
        return;
    }
    settings_->setValue(defaultsKeyName(key), value);
    settings_->sync();
}

void SettingsUserDefaults::setString(DefaultsKey key, const QString& value) { store(key, value); }

bool SettingsUserDefaults::flag(DefaultsKey key) const {
    const QVariant v = value(key);
    if (!v.isValid()) return false;
    // INI files keep booleans as "true"/"false" texts.
    return v.toString() == QLatin1String("true") || v.toBool();
}

void SettingsUserDefaults::setFlag(DefaultsKey key, bool value) { store(key, value); }

void SettingsUserDefaults::remove(DefaultsKey key) {
    if (!settings_) {
        session_.remove(defaultsKeyName(key));
        return;
    }
    settings_->remove(defaultsKeyName(key));
    settings_->sync();
}

namespace {
std::shared_ptr<UserDefaults>& instance() {
    static std::shared_ptr<UserDefaults> d;
    return d;
}
} // namespace

UserDefaults& userDefaults() {
    auto& d = instance();
    if (!d) d = std::make_shared<SettingsUserDefaults>();
    return *d;
}

void setUserDefaultsForTesting(std::shared_ptr<UserDefaults> defaults) { instance() = std::move(defaults); }
