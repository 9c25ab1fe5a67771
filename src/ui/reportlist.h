#pragma once

#include <QAbstractTableModel>
#include <QPixmap>
#include <QHash>
#include <QStringList>

#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

// One row of a report-style list: a caption, its sub-item texts, a check mark and one pointer
// kept for the owner (for the item list: the OPC item of the row).
struct ReportRow
{
    QString caption;
    QStringList sub;
    bool checked = false;
    int imageIndex = -1;
    void* data = nullptr;
    int index = 0; // the row's position, kept in step with the list
    bool stale = false; // its live sub-items are behind the owner's source (see markStale())
};

struct ReportColumn
{
    QString caption;
    int width = 75;
    int imageIndex = -1;
};

// The rows of a report-style list view (the item list or the channel list), with an index by
// caption made on demand and change notifications gathered until flush().
class ReportListModel final : public QAbstractTableModel
{
    Q_OBJECT
public:
    explicit ReportListModel(QObject* parent = nullptr);
    ~ReportListModel() override;

    void setColumns(const QList<ReportColumn>& columns);
    const QList<ReportColumn>& columns() const { return m_columns; }
    void setCheckable(bool on) { m_checkable = on; }
    // Sub-items that follow live data; changing them does not count as a revision.
    void setLiveSubItems(const QList<int>& subItems) { m_liveSubItems = subItems; }
    // Goes up with every change of rows, captions, check marks, columns or other sub-items.
    quint64 revision() const { return m_revision; }
    bool checkable() const { return m_checkable; }
    void setHeaderIcons(const QList<QPixmap>& icons) { m_icons = icons; }

    int count() const { return int(m_rows.size()); }
    // The row, its live sub-items brought up to date first.
    ReportRow* row(int index) const
    {
        if (index < 0 || index >= count()) return nullptr;
        ReportRow* r = m_rows[size_t(index)].get();
        if (r->stale) refresh(*r);
        return r;
    }
    ReportRow* addRow(const QString& caption, const QStringList& sub);
    // Appends many rows in one insertion; returns the first new row's index.
    int addRows(std::vector<std::unique_ptr<ReportRow>>& rows);
    void removeRow(int index);
    void clear();
    // The owner's hook run for every row about to be removed (e.g. to clear back links).
    std::function<void(ReportRow*)> onRowRemoved;
    // The owner's extra role data of a cell (a colour, a tooltip); changes show after restyleRows().
    std::function<QVariant(const ReportRow& row, int column, int role)> extraRole;
    void restyleRows(const QList<int>& rows);

    // Sub-item k is column k + 1; changes show after flush().
    void setSubItem(int row, int k, const QString& text);
    // Sub-items k, k + 1, … of one row at once, as setSubItem does them one by one.
    void setSubItems(int row, int k, std::initializer_list<QString> texts);
    void setCaption(int row, const QString& text);
    void setChecked(int row, bool checked);
    void flush();

    // The owner's source of live sub-items. Rows marked stale get their texts from it at the next
    // flush(), or before that when they are read through row() or data(): values that change several
    // times between two flushes are copied once.
    std::function<void(ReportRow& row)> refreshRow;
    // Sub-items firstSub..lastSub of the rows changed at the source; the change shows after flush().
    // Like live sub-items, what a refresh writes is no revision.
    void markStale(const QList<int>& rows, int firstSub, int lastSub);
    // Brings every stale row up to date (flush() does, and the owner before its source goes away).
    void refreshAll();

    // Row indexes whose caption equals the text exactly, in row order.
    const QList<int>& rowsWithCaption(const QString& caption) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDragActions() const override { return Qt::MoveAction | Qt::CopyAction; }
    Qt::DropActions supportedDropActions() const override { return Qt::MoveAction | Qt::CopyAction; }

signals:
    void checkChanged(int row, bool checked);

private:
    void markDirty(int row, int column);
    void refresh(ReportRow& row) const;
    void rebuildIndex() const;

    QList<ReportColumn> m_columns;
    QList<QPixmap> m_icons;
    bool m_checkable = false;
    QList<int> m_liveSubItems;
    quint64 m_revision = 0;
    std::vector<std::unique_ptr<ReportRow>> m_rows;
    mutable QHash<QString, QList<int>> m_byCaption;
    mutable bool m_indexStale = false;
    bool m_anyStale = false;
    int m_dirtyFirst = -1;
    int m_dirtyLast = -1;
    int m_dirtyColumnFirst = 0;
    int m_dirtyColumnLast = 0;
};
