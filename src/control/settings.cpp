// The control's persistence: the settings file beside the host executable and the channel file.
#include "control/settings.h"

#include "engine/channeltable.h"

#include "common/applog.h"
#include "opc/channels.h"
#include "settings/inifile.h"
#include "settings/inireader.h"
#include "ui/reportview.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QScopeGuard>
#include <QSpinBox>
#include <QSplitter>

namespace {

// The least height either list keeps in the splitter.
constexpr int kMinListHeight = 20;

const QString CHN = QStringLiteral("CHN");

} // namespace

Settings::Settings(ControlContext& context, const SettingsWidgets& w) : m_context(context), m_w(w)
{
    // The box of each key; the keys without one (hidden, trend) have none.
    const QHash<QString, QWidget*> boxes = {
        {QStringLiteral("SERVER/last"), w.srv},    {QStringLiteral("SERVER/recv"), w.tm},
        {QStringLiteral("SERVER/en"), w.bcn},      {QStringLiteral("TCP/port"), w._port},
        {QStringLiteral("TCP/all"), w.en_chn},     {QStringLiteral("TCP/en"), w.en_tcp},
        {QStringLiteral("TCP/mode"), w.mod1},      {QStringLiteral("TCP/http"), w.http},
        {QStringLiteral("TCP/server"), w.srv_tcp}, {QStringLiteral("TCP/allow"), w.tcp_allow},
        {QStringLiteral("GSM/port"), w.gsm_port},  {QStringLiteral("GSM/pin"), w.pin},
        {QStringLiteral("GSM/time"), w.gsm_time},  {QStringLiteral("GSM/log"), w.latc},
        {QStringLiteral("GSM/en"), w.en_gsm},      {QStringLiteral("AVAR/log"), w.en_avar},
        {QStringLiteral("AVAR/pic"), w.en_pics},   {QStringLiteral("AVAR/buf"), w.buf_trd},
    };
    for (const Key& k : keys())
        m_widgets.append(boxes.value(k.section + QLatin1Char('/') + k.key));
}

Settings::~Settings() = default;

QWidget* Settings::widgetOf(const Key& key) const
{
    return m_widgets.value(&key - keys().constData());
}

void Settings::createSettingsObject(const QString& path)
{
    m_ini = std::make_unique<IniFile>(path);
    if (!m_channels || m_channels->path() != channelFilePath())
        m_channels = std::make_unique<ChannelFileStore>(
            channelFilePath(), [this](const QString& text) { m_context.showFailure(text); },
            [this] { return m_context.now(); });
    QObject::connect(m_w.spl, &QSplitter::splitterMoved, m_w.spl,
                     [this] { m_channHeight = m_w.spl->sizes().value(0, m_channHeight); });
}

void Settings::freeSettingsObject()
{
    m_ini.reset();
}

void Settings::loadKey(const Key& k)
{
    QWidget* widget = widgetOf(k);
    const GatewaySettings& v = m_values;
    switch (k.kind) {
    case Key::Text:
        static_cast<QComboBox*>(widget)->setCurrentText(v.*std::get<QString GatewaySettings::*>(k.field));
        break;
    case Key::Line:
    case Key::Pin:
        static_cast<QLineEdit*>(widget)->setText(v.*std::get<QString GatewaySettings::*>(k.field));
        break;
    case Key::Number: {
        auto* box = static_cast<QSpinBox*>(widget);
        box->setValue(v.*std::get<int GatewaySettings::*>(k.field));
        break;
    }
    case Key::Flag:
        static_cast<QCheckBox*>(widget)->setChecked(v.*std::get<bool GatewaySettings::*>(k.field));
        break;
    case Key::Switch: {
        // The switch's click handler runs as wired, inside its own guard: a handler that fails
        // reports itself and loading goes on with the next key.
        auto* box = static_cast<QCheckBox*>(widget);
        const bool on = v.*std::get<bool GatewaySettings::*>(k.field);
        box->setChecked(on);
        try {
            emit box->clicked(on);
        } catch (...) {
            qCWarning(lcGateway).noquote() << box->objectName() << "failed while the settings were loaded";
        }
        break;
    }
    case Key::ServerMode:
        if (v.*std::get<bool GatewaySettings::*>(k.field))
            m_w.mod1->setChecked(true);
        else
            m_w.mod2->setChecked(true);
        break;
    case Key::OscMode: {
        const bool on = v.*std::get<bool GatewaySettings::*>(k.field);
        if (setOscMode) setOscMode(on);
        break;
    }
    case Key::Hidden:
    case Key::HiddenSecret:
        if (hiddenLoaded) hiddenLoaded(k.section, k.key, v.*std::get<QString GatewaySettings::*>(k.field));
        break;
    case Key::TrendPoints: {
        const int points = v.*std::get<int GatewaySettings::*>(k.field);
        if (setTrendPoints) setTrendPoints(points);
        break;
    }
    }
}

// Takes the box's state into the settings value.
void Settings::saveKey(const Key& k)
{
    QWidget* widget = widgetOf(k);
    GatewaySettings& v = m_values;
    switch (k.kind) {
    case Key::Text:
        v.*std::get<QString GatewaySettings::*>(k.field) = static_cast<QComboBox*>(widget)->currentText();
        break;
    case Key::Line:
    case Key::Pin:
        v.*std::get<QString GatewaySettings::*>(k.field) = static_cast<QLineEdit*>(widget)->text();
        break;
    case Key::Number:
        v.*std::get<int GatewaySettings::*>(k.field) = static_cast<QSpinBox*>(widget)->value();
        break;
    case Key::Flag:
    case Key::Switch:
        v.*std::get<bool GatewaySettings::*>(k.field) = static_cast<QCheckBox*>(widget)->isChecked();
        break;
    case Key::ServerMode:
        v.*std::get<bool GatewaySettings::*>(k.field) = m_w.mod1->isChecked();
        break;
    case Key::OscMode:
        v.*std::get<bool GatewaySettings::*>(k.field) = oscMode && oscMode();
        break;
    case Key::TrendPoints:
    case Key::Hidden:
    case Key::HiddenSecret:
        break; // kept as loaded
    }
}

void Settings::LoadSettings()
{
    if (!m_ini) return;
    const IniFile& ini = *m_ini;
    m_loading = true;
    const auto loaded = qScopeGuard([this] { m_loading = false; });

    // Every key in the order it is saved, except that a switch is turned on after the other keys
    // of its section, so its handler finds them in place.
    IniReader reader(ini);
    m_values.load(reader);
    reader.logReplaced();
    showReplaced(reader.replaced());
    const QList<Key>& all = keys();
    for (int i = 0; i < all.size();) {
        const QString& section = all[i].section;
        const Key* sectionSwitch = nullptr;
        for (; i < all.size() && all[i].section == section; ++i) {
            if (all[i].kind == Key::Switch)
                sectionSwitch = &all[i];
            else
                loadKey(all[i]);
        }
        if (sectionSwitch) loadKey(*sectionSwitch);
    }

    try {
        loadChannelFile();
    } catch (const std::exception& e) {
        qCWarning(lcGateway).noquote() << "channel file not loaded:" << e.what();
    }

    for (int i = 0; i < channels->count(); ++i)
        channels->setChecked(i, m_values.checkMarks.value(i, false));
    m_w.chann->list()->flush();
    m_loaded = true;

    if (setUpTrend) setUpTrend();
}

// The status strip says which values of the settings file were not taken as written; the log has
// a line for each.
void Settings::showReplaced(const QList<IniReader::Replaced>& replaced)
{
    if (replaced.isEmpty()) return;
    QStringList values;
    for (const IniReader::Replaced& r : replaced)
        values << QStringLiteral("[%1] %2=%3 → %4").arg(r.section, r.key, r.read, r.used);
    m_context.showLoggedFailure(QStringLiteral("Значения настроек заменены: ") +
                                values.join(QStringLiteral("; ")));
}

bool Settings::loadChannelFile()
{
    ChannelListState state;
    int marks = -1;
    if (m_ini) {
        marks = 0;
        while (m_ini->valueExists(CHN, QString::number(marks)))
            ++marks;
    }
    if (!m_channels->load(state, marks)) return false;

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

    std::vector<ChannelRow> rows = ChannelRow::fromFile(state.rows);
    channels->reset(std::move(rows));

    // A height the splitter cannot show (negative, or more than the page) is brought within it,
    // leaving both lists visible.
    const int total = std::max(listAreaHeight ? listAreaHeight() : 0, 2 * kMinListHeight);
    m_channHeight = std::clamp(state.height, kMinListHeight, total - kMinListHeight);
    m_w.spl->setSizes({m_channHeight, total - m_channHeight});
    return true;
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
    for (const Key& k : keys())
        saveKey(k);
    m_values.save(ini);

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
        if (!m_channels->save(channelListState(true), &error)) {
            reportSaveProblem(QStringLiteral("channels.ini не сохранён: ") + error);
            return;
        }
        m_channelsSaved = true;
        m_savedListRevision = rows->revision();
        m_savedListLayout = layout;
    }

    // While the list is empty because its file was damaged and kept aside, the check marks stay as
    // they are, so that the rows come back checked when the kept file is restored.
    if (m_channels->keepCheckMarks() && rows->count() > 0) m_channels->listFilledAgain();
    if (!m_channels->keepCheckMarks() && (scope == SaveAll || listChanged)) {
        m_values.checkMarks.clear();
        for (int i = 0; i < rows->count(); ++i)
            m_values.checkMarks.append(rows->row(i)->checked);
        m_values.saveCheckMarks(ini);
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

// Tells about a failing save once (in the status strip and the log), not on every mouse move.
void Settings::reportSaveProblem(const QString& text)
{
    if (text == m_lastSaveProblem) return;
    m_lastSaveProblem = text;
    m_context.showFailure(text);
}
