// The control's persistence: the settings file beside the host executable and the channel file.
#include "ttsms.h"

#include "applog.h"
#include "atomicfile.h"
#include "channelfile.h"
#include "channels.h"
#include "inifile.h"
#include "scramble.h"

#include <QFile>
#include <QScopeGuard>
#include <QHeaderView>
#include <QTabBar>

namespace {

// The least height either list keeps in the splitter.
constexpr int kMinListHeight = 20;

const QString SERVER = QStringLiteral("SERVER");
const QString TCP = QStringLiteral("TCP");
const QString GSM = QStringLiteral("GSM");
const QString AVAR = QStringLiteral("AVAR");
const QString CHN = QStringLiteral("CHN");

// Sets a switch and runs its click handler as wired, inside the handler's own guard: a handler that
// fails reports itself and the loading goes on with the next key.
void loadSwitch(QCheckBox* box, bool on)
{
    box->setChecked(on);
    try {
        emit box->clicked(on);
    } catch (...) {
        qCWarning(lcGateway).noquote() << box->objectName() << "failed while the settings were loaded";
    }
}

} // namespace

void TTSMS::IniFileDeleter::operator()(IniFile* file) const
{
    delete file;
}

void TTSMS::CreateSettingsObject()
{
    m_settings.reset(new IniFile(settingsPath));
    connect(spl, &QSplitter::splitterMoved, this,
            [this] { m_channHeight = spl->sizes().value(0, m_channHeight); });
}

void TTSMS::FreeSettingsObject()
{
    m_settings.reset();
}

void TTSMS::LoadSettings()
{
    if (!m_settings) return;
    const IniFile& ini = *m_settings;
    m_loadingSettings = true;
    const auto loaded = qScopeGuard([this] { m_loadingSettings = false; });

    srv->setCurrentText(ini.readString(SERVER, QStringLiteral("last"), QString()));
    tm->setValue(ini.readInteger(SERVER, QStringLiteral("recv"), 100));
    loadSwitch(bcn, ini.readBool(SERVER, QStringLiteral("en"), false));

    _port->setValue(ini.readInteger(TCP, QStringLiteral("port"), 8764));
    en_chn->setChecked(ini.readBool(TCP, QStringLiteral("all"), false));
    if (ini.readBool(TCP, QStringLiteral("mode"), true))
        mod1->setChecked(true);
    else
        mod2->setChecked(true);
    http->setChecked(ini.readBool(TCP, QStringLiteral("http"), false));
    srv_tcp->setCurrentText(ini.readString(TCP, QStringLiteral("server"), QStringLiteral("localhost")));
    loadSwitch(en_tcp, ini.readBool(TCP, QStringLiteral("en"), false));

    gsm_port->setCurrentText(ini.readString(GSM, QStringLiteral("port"), QStringLiteral("COM4")));
    pin->setText(
        ScramblePin(ini.readString(GSM, QStringLiteral("pin"), QString::fromLatin1(DefaultScrambledPin))));
    gsm_time->setValue(ini.readInteger(GSM, QStringLiteral("time"), 5));
    latc->setChecked(ini.readBool(GSM, QStringLiteral("log"), false));
    loadSwitch(en_gsm, ini.readBool(GSM, QStringLiteral("en"), false));

    en_avar->setChecked(ini.readBool(AVAR, QStringLiteral("log"), true));
    en_pics->setChecked(ini.readBool(AVAR, QStringLiteral("pic"), false));
    buf_trd->setValue(ini.readInteger(AVAR, QStringLiteral("buf"), 30));
    oscMode = ini.readBool(AVAR, QStringLiteral("osc"), false);

    try {
        LoadChannelFile();
    } catch (const std::exception& e) {
        qCWarning(lcGateway).noquote() << "channel file not loaded:" << e.what();
    }

    ReportListModel* rows = chann->list();
    for (int i = 0; i < rows->count(); ++i)
        rows->setChecked(i, ini.readBool(CHN, QString::number(i), false));
    rows->flush();
    m_settingsLoaded = true;

    SetUpTrend();
}

bool TTSMS::LoadChannelFile()
{
    ChannelListState state;
    const ChannelFileResult result = channelfile::read(channelFilePath(), state);
    if (result.status == ChannelFileResult::Damaged) {
        KeepDamagedChannelFile(result.reason);
        m_keepCheckMarks = true;
    }
    if (result.status != ChannelFileResult::Ok) return false;

    m_channGridLines = state.gridLines;
    chann->list()->setCheckable(state.checkBoxes);
    chann->setSelectionBehavior(state.rowSelect ? QAbstractItemView::SelectRows
                                                : QAbstractItemView::SelectItems);
    chann->setHeaderHidden(!state.showColumnHeaders);
    if (!state.columns.isEmpty()) {
        QList<ReportColumn> columns;
        for (const ChannelColumn& c : state.columns)
            columns.append({c.caption, c.width, c.imageIndex});
        chann->list()->setColumns(columns);
    }

    ReportListModel* list = chann->list();
    list->clear();
    std::vector<std::unique_ptr<ReportRow>> rows;
    rows.reserve(size_t(state.rows.size()));
    for (const ChannelRow& r : state.rows) {
        auto row = std::make_unique<ReportRow>();
        row->caption = r.caption;
        row->sub = r.subItems;
        while (row->sub.size() < channels::ChNumber + 1)
            row->sub.append(QString());
        row->imageIndex = r.imageIndex;
        rows.push_back(std::move(row));
    }
    list->addRows(rows);

    // A height the splitter cannot show (negative, or more than the page) is brought within it,
    // leaving both lists visible.
    // Before the form is first shown the splitter has no size yet: it gets what the form's
    // fixed strips and panels leave.
    const QList<int> sizes = spl->sizes();
    int total = sizes.value(0) + sizes.value(1);
    if (!spl->isVisible())
        total = height() - Panel2->height() - sb->height() - Panel7->height() - Panel3->height() -
                pg->tabBar()->sizeHint().height() - spl->handleWidth();
    total = std::max(total, 2 * kMinListHeight);
    m_channHeight = std::clamp(state.height, kMinListHeight, total - kMinListHeight);
    spl->setSizes({m_channHeight, total - m_channHeight});
    return true;
}

// Moves a damaged channel file aside so that no save writes over it, and says once where it went.
bool TTSMS::KeepDamagedChannelFile(const QString& reason)
{
    QString error;
    const QString kept = channelfile::moveAside(channelFilePath(), now(), &error);
    QString text;
    if (!kept.isEmpty())
        text = QStringLiteral("channels.ini повреждён (%1), сохранён как %2").arg(reason, kept);
    else if (!m_channelFileDamaged)
        text = QStringLiteral("channels.ini повреждён (%1) и не может быть отложен: %2").arg(reason, error);
    m_channelFileDamaged = kept.isEmpty();
    if (!text.isEmpty()) {
        sb1->setText(text);
        sb1->setToolTip(text);
        qCWarning(lcGateway).noquote() << text;
    }
    return !kept.isEmpty();
}

void TTSMS::SaveSettings()
{
    saveSettings(SaveAll);
}

void TTSMS::saveSettings(SaveScope scope)
{
    // A mouse move while loading's message box is open, or the destruction after a failed
    // creation, must not write the form's defaults over the stored settings and channels.
    if (!m_settings || !m_settingsLoaded) return;
    IniFile& ini = *m_settings;

    ini.writeString(SERVER, QStringLiteral("last"), srv->currentText());
    ini.writeInteger(SERVER, QStringLiteral("recv"), tm->value());
    ini.writeBool(SERVER, QStringLiteral("en"), bcn->isChecked());
    ini.writeInteger(TCP, QStringLiteral("port"), _port->value());
    ini.writeBool(TCP, QStringLiteral("all"), en_chn->isChecked());
    ini.writeBool(TCP, QStringLiteral("en"), en_tcp->isChecked());
    ini.writeBool(TCP, QStringLiteral("mode"), mod1->isChecked());
    ini.writeBool(TCP, QStringLiteral("http"), http->isChecked());
    ini.writeString(TCP, QStringLiteral("server"), srv_tcp->currentText());
    ini.writeString(GSM, QStringLiteral("port"), gsm_port->currentText());
    ini.writeString(GSM, QStringLiteral("pin"), ScramblePin(pin->text()));
    ini.writeInteger(GSM, QStringLiteral("time"), gsm_time->value());
    ini.writeBool(GSM, QStringLiteral("log"), latc->isChecked());
    ini.writeBool(GSM, QStringLiteral("en"), en_gsm->isChecked());
    ini.writeBool(AVAR, QStringLiteral("log"), en_avar->isChecked());
    ini.writeBool(AVAR, QStringLiteral("pic"), en_pics->isChecked());
    ini.writeInteger(AVAR, QStringLiteral("buf"), buf_trd->value());
    ini.writeBool(AVAR, QStringLiteral("osc"), oscMode);

    QString error;
    if (!ini.flush(&error)) {
        ReportSaveProblem(QStringLiteral("настройки не сохранены: ") + error);
        return;
    }

    // The live columns ("Значение", "Время") change with every data change: on a mouse move the
    // list is written only when something else changed; the values go with the next such change
    // and when the control closes.
    const ReportListModel* rows = chann->list();
    const ChannelListState layout = channelListState(false);
    const bool listChanged =
        !m_channelsSaved || rows->revision() != m_savedListRevision || !(layout == m_savedListLayout);
    if (scope == SaveAll || listChanged) {
        if (!SaveChannelFile(&error)) {
            ReportSaveProblem(QStringLiteral("channels.ini не сохранён: ") + error);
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
            ReportSaveProblem(QStringLiteral("настройки не сохранены: ") + error);
            return;
        }
    }
    m_lastSaveProblem.clear();
}

ChannelListState TTSMS::channelListState(bool withRows) const
{
    ChannelListState state;
    state.height = m_channHeight;
    state.gridLines = m_channGridLines;
    state.checkBoxes = chann->list()->checkable();
    state.rowSelect = chann->selectionBehavior() == QAbstractItemView::SelectRows;
    state.showColumnHeaders = !chann->isHeaderHidden();
    const QList<ReportColumn>& columns = chann->list()->columns();
    for (int i = 0; i < columns.size(); ++i) {
        const int width = i < chann->header()->count() ? chann->header()->sectionSize(i) : columns[i].width;
        state.columns.append({columns[i].caption, width, columns[i].imageIndex});
    }
    if (!withRows) return state;
    const ReportListModel* rows = chann->list();
    state.rows.reserve(rows->count());
    for (int i = 0; i < rows->count(); ++i) {
        const ReportRow* r = rows->row(i);
        state.rows.append({r->caption, r->sub, r->imageIndex});
    }
    return state;
}

bool TTSMS::SaveChannelFile(QString* error)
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
            if (!KeepDamagedChannelFile(found.status == ChannelFileResult::Damaged
                                            ? found.reason
                                            : QStringLiteral("unreadable"))) {
                if (error) *error = QStringLiteral("the damaged file could not be moved aside");
                return false;
            }
        }
    } else if (current.exists()) {
        if (m_channelFileDamaged && !KeepDamagedChannelFile(current.errorString())) {
            if (error) *error = QStringLiteral("the damaged file could not be moved aside");
            return false;
        }
    }
    m_channelFileDamaged = false;
    if (!writeFileAtomically(path, bytes, error)) return false;
    m_channelFileOnDisk = bytes;
    return true;
}

// Tells about a failing save once (in the status strip and the log), not on every mouse move.
void TTSMS::ReportSaveProblem(const QString& text)
{
    if (text == m_lastSaveProblem) return;
    m_lastSaveProblem = text;
    sb1->setText(text);
    sb1->setToolTip(text);
    qCWarning(lcGateway).noquote() << text;
}
