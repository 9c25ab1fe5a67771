// The control's persistence: the settings file beside the host executable and the channel file.
#include "control/settings.h"

#include "engine/channeltable.h"

#include "common/applog.h"
#include "common/atomicfile.h"
#include "settings/inifile.h"
#include "settings/scramble.h"
#include "opc/channels.h"
#include "ui/reportview.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QRadioButton>
#include <QScopeGuard>
#include <QSpinBox>
#include <QSplitter>

namespace {

// The least height either list keeps in the splitter.
constexpr int kMinListHeight = 20;

const QString CHN = QStringLiteral("CHN");

// Logs a value of the settings file that loading replaced: no number, or a number the box or key
// does not take. Any number is a valid check mark.
void logReplaced(const IniFile& ini, const QString& section, const QString& key, int used, bool checkMark)
{
    if (!ini.valueExists(section, key)) return;
    const QString read = ini.readString(section, key, QString());
    const std::optional<int> value = IniFile::parseInteger(read);
    if (value && (checkMark || *value == used)) return;
    qCWarning(lcGateway).noquote()
        << QStringLiteral("settings: [%1] %2=%3 replaced by %4").arg(section, key, read).arg(used);
}

} // namespace

Settings::Settings(ControlContext& context, const SettingsWidgets& w) : m_context(context), m_w(w)
{
    // Every key in the order it is saved. Loading takes the same order, except that a switch is
    // turned on after the other keys of its section, so its handler finds them in place.
    const QString SERVER = QStringLiteral("SERVER");
    const QString TCP = QStringLiteral("TCP");
    const QString GSM = QStringLiteral("GSM");
    const QString AVAR = QStringLiteral("AVAR");
    const QString MQTT = QStringLiteral("MQTT");
    auto text = [](const QString& s, const char* k, QWidget* w, const QString& d) {
        return Key{s, QString::fromLatin1(k), Key::Text, w, d, 0};
    };
    auto number = [](const QString& s, const char* k, QWidget* w, int d) {
        return Key{s, QString::fromLatin1(k), Key::Number, w, {}, d};
    };
    auto flag = [](const QString& s, const char* k, Key::Kind kind, QWidget* w, bool d) {
        return Key{s, QString::fromLatin1(k), kind, w, {}, d ? 1 : 0};
    };
    auto hidden = [](const QString& s, const char* k, bool secret) {
        return Key{s, QString::fromLatin1(k), secret ? Key::HiddenSecret : Key::Hidden, nullptr, QString(),
                   0};
    };
    m_keys = {
        text(SERVER, "last", w.srv, QString()),
        number(SERVER, "recv", w.tm, 100),
        hidden(SERVER, "user", false),
        hidden(SERVER, "password", true),
        flag(SERVER, "en", Key::Switch, w.bcn, false),
        number(TCP, "port", w._port, 8764),
        flag(TCP, "all", Key::Flag, w.en_chn, false),
        flag(TCP, "en", Key::Switch, w.en_tcp, false),
        flag(TCP, "mode", Key::ServerMode, w.mod1, true),
        flag(TCP, "http", Key::Flag, w.http, false),
        text(TCP, "server", w.srv_tcp, QStringLiteral("localhost")),
        Key{TCP, QStringLiteral("allow"), Key::Line, w.tcp_allow, QString(), 0},
        text(GSM, "port", w.gsm_port, QStringLiteral("COM4")),
        Key{GSM, QStringLiteral("pin"), Key::Pin, w.pin, QString::fromLatin1(DefaultScrambledPin), 0},
        number(GSM, "time", w.gsm_time, 5),
        flag(GSM, "log", Key::Flag, w.latc, false),
        flag(GSM, "en", Key::Switch, w.en_gsm, false),
        flag(AVAR, "log", Key::Flag, w.en_avar, true),
        flag(AVAR, "pic", Key::Flag, w.en_pics, false),
        number(AVAR, "buf", w.buf_trd, 30),
        flag(AVAR, "osc", Key::OscMode, nullptr, false),
        Key{AVAR, QStringLiteral("points"), Key::TrendPoints, nullptr, QString(), 250000},
        hidden(MQTT, "url", false),
        hidden(MQTT, "group", false),
        hidden(MQTT, "node", false),
        hidden(MQTT, "user", false),
        hidden(MQTT, "password", true),
        hidden(MQTT, "ca", false),
        hidden(MQTT, "writes", false),
        Key{MQTT, QStringLiteral("en"), Key::Hidden, nullptr, QStringLiteral("0"),
            0}, // last: it starts the outlet
    };
}

Settings::~Settings() = default;

void Settings::createSettingsObject(const QString& path)
{
    m_ini = std::make_unique<IniFile>(path);
    QObject::connect(m_w.spl, &QSplitter::splitterMoved, m_w.spl,
                     [this] { m_channHeight = m_w.spl->sizes().value(0, m_channHeight); });
}

void Settings::freeSettingsObject()
{
    m_ini.reset();
}

void Settings::loadKey(const Key& k)
{
    const IniFile& ini = *m_ini;
    switch (k.kind) {
    case Key::Text:
        static_cast<QComboBox*>(k.widget)->setCurrentText(ini.readString(k.section, k.key, k.textDefault));
        break;
    case Key::Line:
        static_cast<QLineEdit*>(k.widget)->setText(ini.readString(k.section, k.key, k.textDefault));
        break;
    case Key::Number: {
        auto* box = static_cast<QSpinBox*>(k.widget);
        box->setValue(ini.readInteger(k.section, k.key, k.numberDefault));
        logReplaced(ini, k.section, k.key, box->value(), false);
        break;
    }
    case Key::Flag:
        static_cast<QCheckBox*>(k.widget)->setChecked(ini.readBool(k.section, k.key, k.numberDefault != 0));
        logReplaced(ini, k.section, k.key, static_cast<QCheckBox*>(k.widget)->isChecked(), true);
        break;
    case Key::Switch: {
        // The switch's click handler runs as wired, inside its own guard: a handler that fails
        // reports itself and loading goes on with the next key.
        auto* box = static_cast<QCheckBox*>(k.widget);
        const bool on = ini.readBool(k.section, k.key, k.numberDefault != 0);
        logReplaced(ini, k.section, k.key, on, true);
        box->setChecked(on);
        try {
            emit box->clicked(on);
        } catch (...) {
            qCWarning(lcGateway).noquote() << box->objectName() << "failed while the settings were loaded";
        }
        break;
    }
    case Key::ServerMode:
        if (ini.readBool(k.section, k.key, k.numberDefault != 0))
            m_w.mod1->setChecked(true);
        else
            m_w.mod2->setChecked(true);
        logReplaced(ini, k.section, k.key, m_w.mod1->isChecked(), true);
        break;
    case Key::Pin:
        static_cast<QLineEdit*>(k.widget)->setText(
            ScramblePin(ini.readString(k.section, k.key, k.textDefault)));
        break;
    case Key::OscMode: {
        const bool on = ini.readBool(k.section, k.key, k.numberDefault != 0);
        logReplaced(ini, k.section, k.key, on, true);
        if (setOscMode) setOscMode(on);
        break;
    }
    case Key::Hidden:
    case Key::HiddenSecret: {
        QString value = ini.readString(k.section, k.key, k.textDefault);
        if (k.kind == Key::HiddenSecret) value = ScramblePin(value); // the file is owner-only too
        m_hidden.insert(k.section + QLatin1Char('/') + k.key, value);
        if (hiddenLoaded) hiddenLoaded(k.section, k.key, value);
        break;
    }
    case Key::TrendPoints: {
        // The most points each trend series keeps; at least one.
        const int points = ini.readInteger(k.section, k.key, k.numberDefault);
        m_trendPoints = points > 0 ? points : k.numberDefault;
        logReplaced(ini, k.section, k.key, m_trendPoints, false);
        if (setTrendPoints) setTrendPoints(m_trendPoints);
        break;
    }
    }
}

void Settings::saveKey(const Key& k)
{
    IniFile& ini = *m_ini;
    switch (k.kind) {
    case Key::Text:
        ini.writeString(k.section, k.key, static_cast<QComboBox*>(k.widget)->currentText());
        break;
    case Key::Line:
        ini.writeString(k.section, k.key, static_cast<QLineEdit*>(k.widget)->text());
        break;
    case Key::Number:
        ini.writeInteger(k.section, k.key, static_cast<QSpinBox*>(k.widget)->value());
        break;
    case Key::Flag:
    case Key::Switch:
        ini.writeBool(k.section, k.key, static_cast<QCheckBox*>(k.widget)->isChecked());
        break;
    case Key::ServerMode:
        ini.writeBool(k.section, k.key, m_w.mod1->isChecked());
        break;
    case Key::Pin:
        ini.writeString(k.section, k.key, ScramblePin(static_cast<QLineEdit*>(k.widget)->text()));
        break;
    case Key::OscMode:
        ini.writeBool(k.section, k.key, oscMode && oscMode());
        break;
    case Key::TrendPoints:
        ini.writeInteger(k.section, k.key, m_trendPoints);
        break;
    case Key::Hidden:
    case Key::HiddenSecret: {
        const QString value = m_hidden.value(k.section + QLatin1Char('/') + k.key, k.textDefault);
        ini.writeString(k.section, k.key, k.kind == Key::HiddenSecret ? ScramblePin(value) : value);
        break;
    }
    }
}

void Settings::LoadSettings()
{
    if (!m_ini) return;
    const IniFile& ini = *m_ini;
    m_loading = true;
    const auto loaded = qScopeGuard([this] { m_loading = false; });

    for (int i = 0; i < m_keys.size();) {
        const QString& section = m_keys[i].section;
        const Key* sectionSwitch = nullptr;
        for (; i < m_keys.size() && m_keys[i].section == section; ++i) {
            if (m_keys[i].kind == Key::Switch)
                sectionSwitch = &m_keys[i];
            else
                loadKey(m_keys[i]);
        }
        if (sectionSwitch) loadKey(*sectionSwitch);
    }

    try {
        loadChannelFile();
    } catch (const std::exception& e) {
        qCWarning(lcGateway).noquote() << "channel file not loaded:" << e.what();
    }

    for (int i = 0; i < channels->count(); ++i) {
        channels->setChecked(i, ini.readBool(CHN, QString::number(i), false));
        logReplaced(ini, CHN, QString::number(i), channels->row(i).checked, true);
    }
    m_w.chann->list()->flush();
    m_loaded = true;

    if (setUpTrend) setUpTrend();
}

bool Settings::loadChannelFile()
{
    ChannelListState state;
    const ChannelFileResult result = channelfile::read(channelFilePath(), state);
    if (result.status == ChannelFileResult::Damaged) {
        // The check marks remember how many rows the list had at its last save.
        int lost = result.rowsLost;
        if (!result.rowsLostExact && m_ini) {
            int marks = 0;
            while (m_ini->valueExists(CHN, QString::number(marks)))
                ++marks;
            lost = std::max(lost, marks - result.rowsRecovered);
        }
        keepDamagedChannelFile(
            result.reason,
            QStringLiteral("восстановлено строк: %1, потеряно: %2").arg(result.rowsRecovered).arg(lost));
        m_keepCheckMarks = !result.recovered;
    }
    if (result.status != ChannelFileResult::Ok && !result.recovered) return false;

    m_channGridLines = state.gridLines;
    m_w.chann->list()->setCheckable(state.checkBoxes);
    m_w.chann->setSelectionBehavior(state.rowSelect ? QAbstractItemView::SelectRows
                                                    : QAbstractItemView::SelectItems);
    m_w.chann->setHeaderHidden(!state.showColumnHeaders);
    if (!state.columns.isEmpty()) {
        QList<ReportColumn> columns;
        for (const ChannelColumn& c : state.columns)
            columns.append({c.caption, c.width, c.imageIndex});
        m_w.chann->list()->setColumns(columns);
    }

    std::vector<ChannelRow> rows;
    rows.reserve(size_t(state.rows.size()));
    for (const ChannelFileRow& r : state.rows) {
        ChannelRow row = ChannelRow::fromCells(r.caption, r.subItems);
        row.imageIndex = r.imageIndex;
        rows.push_back(std::move(row));
    }
    channels->reset(std::move(rows));

    // A height the splitter cannot show (negative, or more than the page) is brought within it,
    // leaving both lists visible.
    const int total = std::max(listAreaHeight ? listAreaHeight() : 0, 2 * kMinListHeight);
    m_channHeight = std::clamp(state.height, kMinListHeight, total - kMinListHeight);
    m_w.spl->setSizes({m_channHeight, total - m_channHeight});
    return true;
}

// Moves a damaged channel file aside so that no save writes over it, and says once where it went
// (and, after loading, how many rows came back).
bool Settings::keepDamagedChannelFile(const QString& reason, const QString& rows)
{
    QString error;
    const QString kept = channelfile::moveAside(channelFilePath(), m_context.now(), &error);
    QString text;
    if (!kept.isEmpty())
        text = QStringLiteral("channels.ini повреждён (%1), сохранён как %2").arg(reason, kept);
    else if (!m_channelFileDamaged)
        text = QStringLiteral("channels.ini повреждён (%1) и не может быть отложен: %2").arg(reason, error);
    if (!text.isEmpty() && !rows.isEmpty()) text += QStringLiteral("; ") + rows;
    m_channelFileDamaged = kept.isEmpty();
    if (!text.isEmpty()) m_context.showFailure(text);
    return !kept.isEmpty();
}

void Settings::SaveSettings()
{
    save(SaveAll);
}

void Settings::saveWhatTheUserChanged()
{
    save(SaveWhatTheUserChanged);
}

void Settings::save(SaveScope scope)
{
    // A mouse move while loading's message box is open, or the destruction after a failed
    // creation, must not write the form's defaults over the stored settings and channels.
    if (!m_ini || !m_loaded) return;
    IniFile& ini = *m_ini;
    for (const Key& k : m_keys)
        saveKey(k);

    QString error;
    if (!ini.flush(&error)) {
        reportSaveProblem(QStringLiteral("настройки не сохранены: ") + error);
        return;
    }

    // The live columns ("Значение", "Время") change with every data change: on a mouse move the
    // list is written only when something else changed; the values go with the next such change
    // and when the control closes.
    const ReportListModel* rows = m_w.chann->list();
    const ChannelListState layout = channelListState(false);
    const bool listChanged =
        !m_channelsSaved || rows->revision() != m_savedListRevision || !(layout == m_savedListLayout);
    if (scope == SaveAll || listChanged) {
        if (!saveChannelFile(&error)) {
            reportSaveProblem(QStringLiteral("channels.ini не сохранён: ") + error);
            return;
        }
        m_channelsSaved = true;
        m_savedListRevision = rows->revision();
        m_savedListLayout = layout;
    }

    // While the list is empty because its file was damaged and kept aside, the check marks stay as
    // they are, so that the rows come back checked when the kept file is restored.
    if (m_keepCheckMarks && rows->count() > 0) m_keepCheckMarks = false;
    if (!m_keepCheckMarks && (scope == SaveAll || listChanged)) {
        ini.eraseSection(CHN);
        for (int i = 0; i < rows->count(); ++i)
            ini.writeBool(CHN, QString::number(i), rows->row(i)->checked);
        if (!ini.flush(&error)) {
            reportSaveProblem(QStringLiteral("настройки не сохранены: ") + error);
            return;
        }
    }
    m_lastSaveProblem.clear();
}

ChannelListState Settings::channelListState(bool withRows) const
{
    ChannelListState state;
    state.height = m_channHeight;
    state.gridLines = m_channGridLines;
    state.checkBoxes = m_w.chann->list()->checkable();
    state.rowSelect = m_w.chann->selectionBehavior() == QAbstractItemView::SelectRows;
    state.showColumnHeaders = !m_w.chann->isHeaderHidden();
    const QList<ReportColumn>& columns = m_w.chann->list()->columns();
    for (int i = 0; i < columns.size(); ++i) {
        const int width =
            i < m_w.chann->header()->count() ? m_w.chann->header()->sectionSize(i) : columns[i].width;
        state.columns.append({columns[i].caption, width, columns[i].imageIndex});
    }
    if (!withRows) return state;
    const ReportListModel* rows = m_w.chann->list();
    state.rows.reserve(rows->count());
    for (int i = 0; i < rows->count(); ++i) {
        const ReportRow* r = rows->row(i);
        state.rows.append({r->caption, r->sub, r->imageIndex});
    }
    return state;
}

bool Settings::saveChannelFile(QString* error)
{
    const ChannelListState state = channelListState(true);
    const QByteArray bytes = channelfile::serialize(state);

    // What is on disk now: the same content needs no write; a damaged file is kept aside first.
    const QString path = channelFilePath();
    QFile current(path);
    if (current.open(QIODevice::ReadOnly)) {
        const QByteArray onDisk = current.readAll();
        current.close();
        if (onDisk == bytes && !m_channelFileDamaged) {
            m_channelFileOnDisk = bytes;
            return true;
        }
        ChannelListState scratch;
        // What this control wrote last needs no second look for damage.
        const ChannelFileResult found = onDisk == m_channelFileOnDisk && !m_channelFileOnDisk.isEmpty()
                                            ? ChannelFileResult{}
                                            : channelfile::parse(onDisk, scratch);
        if (found.status == ChannelFileResult::Damaged || m_channelFileDamaged) {
            if (!keepDamagedChannelFile(found.status == ChannelFileResult::Damaged
                                            ? found.reason
                                            : QStringLiteral("не читается"))) {
                if (error) *error = QStringLiteral("повреждённый файл не удалось отложить");
                return false;
            }
        }
    } else if (current.exists()) {
        if (m_channelFileDamaged && !keepDamagedChannelFile(current.errorString())) {
            if (error) *error = QStringLiteral("повреждённый файл не удалось отложить");
            return false;
        }
    }
    m_channelFileDamaged = false;
    if (!writeFileAtomically(path, bytes, error)) return false;
    m_channelFileOnDisk = bytes;
    return true;
}

// Tells about a failing save once (in the status strip and the log), not on every mouse move.
void Settings::reportSaveProblem(const QString& text)
{
    if (text == m_lastSaveProblem) return;
    m_lastSaveProblem = text;
    m_context.showFailure(text);
}
