#pragma once

#include "control/controlcontext.h"
#include "engine/gatewaysettings.h"
#include "settings/channelfile.h"
#include "settings/inireader.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

class ChannelTable;
class IniFile;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QRadioButton;
class QSpinBox;
class QSplitter;
class QWidget;
class ReportView;

// The widgets whose state the settings file and the channel file keep.
struct SettingsWidgets
{
    QComboBox* srv;
    QSpinBox* tm;
    QCheckBox* bcn;
    QSpinBox* _port;
    QCheckBox* en_chn;
    QRadioButton* mod1;
    QRadioButton* mod2;
    QCheckBox* http;
    QComboBox* srv_tcp;
    QLineEdit* tcp_allow;
    QCheckBox* en_tcp;
    QComboBox* gsm_port;
    QLineEdit* pin;
    QSpinBox* gsm_time;
    QCheckBox* latc;
    QCheckBox* en_gsm;
    QCheckBox* en_avar;
    QCheckBox* en_pics;
    QSpinBox* buf_trd;
    ReportView* chann;
    QSplitter* spl;
};

// The control's persistence: binds the boxes to the settings value (the settings file named after
// the host executable) and the channel list to the channel file beside it.
class Settings final
{
public:
    Settings(ControlContext& context, const SettingsWidgets& w);
    ~Settings();

    void createSettingsObject(const QString& path);
    void freeSettingsObject();
    void LoadSettings();
    void SaveSettings();
    // The save on a mouse move: the live columns of the channel list wait for a real change.
    void saveWhatTheUserChanged();

    // The settings file object; null before creation and after destruction.
    IniFile* settingsFile() const { return m_ini.get(); }
    QString channelFilePath() const { return m_context.hostFolder + QStringLiteral("channels.ini"); }
    // Failures while loading are shown without a modal box.
    bool loading() const { return m_loading; }

    // The form connects these to the trend and to the form's geometry.
    std::function<bool()> oscMode;
    std::function<void(bool)> setOscMode;
    std::function<void()> setUpTrend;
    std::function<void(int)> setTrendPoints;
    // A hidden key's value as loaded (keys of a section come in table order).
    std::function<void(const QString& section, const QString& key, const QString& value)> hiddenLoaded;
    // The height the splitter of the two lists has, or will have once the form is shown.
    std::function<int()> listAreaHeight;
    // The store of the channel rows; the channel list shows it.
    ChannelTable* channels = nullptr;

    // One key of the settings file with its default; widgetOf() gives the box that shows it.
    using Key = GatewaySettings::Key;
    const QList<Key>& keys() const { return GatewaySettings::keys(); }
    QWidget* widgetOf(const Key& key) const;
    // The settings as last loaded or saved.
    const GatewaySettings& values() const { return m_values; }

private:
    enum SaveScope { SaveAll, SaveWhatTheUserChanged };
    void save(SaveScope scope);
    void loadKey(const Key& key);
    void saveKey(const Key& key);
    bool loadChannelFile();
    ChannelListState channelListState(bool withRows) const;
    void reportSaveProblem(const QString& text);
    void showReplaced(const QList<IniReader::Replaced>& replaced);

    ControlContext& m_context;
    SettingsWidgets m_w;
    QList<QWidget*> m_widgets; // by key, in table order; null for keys without a box
    GatewaySettings m_values;
    std::unique_ptr<IniFile> m_ini;
    std::unique_ptr<ChannelFileStore> m_channels;
    int m_channHeight = 73;            // the channel list's height as the user left it with the splitter
    bool m_channGridLines = true;      // kept for the channel file; the view draws no grid of its own
    QString m_lastSaveProblem;         // shown once, until a save succeeds again
    bool m_loaded = false;             // saves before the files were read would write defaults over them
    bool m_loading = false;
    bool m_channelsSaved = false;       // the list was written (or found unchanged) at least once
    quint64 m_savedListRevision = 0;    // the list's revision at its last save
    ChannelListState m_savedListLayout; // height, options and columns at the last save
};
