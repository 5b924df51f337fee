// The preview grid is painted, so a screen reader learns nothing from its pixels: it is told the
// grid as a table of 6 rows by 13 columns whose cells carry the sheet's texts.
#include <map>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>

#include "google_app/main_window_dialogs.h"

namespace picori {

namespace {

// Presents the painted preview to assistive software as a table. Qt's accessibility query for a
// grid reaches the factory, which returns a table interface; that table makes a cell interface the
// first time a position is asked for. A cell holds a guarded grid pointer plus its row and column,
// and reads text, highlight and screen position from the grid at each query, so a redraw needs no
// update here. The table owns its cells through the ids Qt issues and deletes them when it goes.
// Selection mirrors the grid's highlighted row, and requests to change it are refused.
class PreviewTableAccessible;

class PreviewCellAccessible : public QAccessibleInterface, public QAccessibleTableCellInterface {
public:
    PreviewCellAccessible(PreviewGrid* grid, int row, int col) : grid_(grid), row_(row), col_(col) {}

    // Turns false once the grid is destroyed, because the QPointer then reads null; text(), rect()
    // and isSelected() test the same pointer before using it.
    bool isValid() const override { return !grid_.isNull(); }
    // A cell has no QObject behind it, which is why cellAt() registers the interface itself with
    // Qt.
    QObject* object() const override { return nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(grid_); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override {
        if (!grid_) return {};
        if (t == QAccessible::Name) return grid_->cell_text(row_, col_);
        // Column 2, row 0 is announced as "C 列 1 行目": letters run from A and rows are spoken from
        // 1.
        if (t == QAccessible::Description) return QStringLiteral("%1 列 %2 行目").arg(QChar('A' + col_)).arg(row_ + 1);
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!grid_) return {};
        // The extra row skips the band of column letters, so row 0 starts one ROW_HEIGHT below the
        // grid's top edge.
        const QPoint at = grid_->mapToGlobal(
            QPoint(col_ * PreviewGrid::COL_WIDTH, (row_ + 1) * PreviewGrid::ROW_HEIGHT));
        return {at, QSize(PreviewGrid::COL_WIDTH, PreviewGrid::ROW_HEIGHT)};
    }
    QAccessible::Role role() const override { return QAccessible::Cell; }
    QAccessible::State state() const override {
        QAccessible::State s;
        s.selectable = true;
        s.selected = isSelected();
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType t) override {
        // The cast moves the pointer to the table-cell base; with two base classes, a bare this
        // passed as void* could point at the wrong one.
        return t == QAccessible::TableCellInterface ? static_cast<QAccessibleTableCellInterface*>(this) : nullptr;
    }

    bool isSelected() const override { return grid_ && grid_->highlighted_row() == row_; }
    QList<QAccessibleInterface*> columnHeaderCells() const override { return {}; }
    QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
    int columnIndex() const override { return col_; }
    int rowIndex() const override { return row_; }
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface* table() const override { return parent(); }

private:
    QPointer<PreviewGrid> grid_;
    int row_, col_;
};

class PreviewTableAccessible : public QAccessibleWidget, public QAccessibleTableInterface {
public:
    explicit PreviewTableAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Table) {}
    ~PreviewTableAccessible() override {
        // The cells are registered under ids, not parented to a QObject, so nothing else here
        // would release them.
        for (const auto& [index, id] : cells_) QAccessible::deleteAccessibleInterface(id);
    }

    // The cast holds because the factory builds this class just for objects whose class name is
    // PreviewGrid's.
    PreviewGrid* grid() const { return static_cast<PreviewGrid*>(widget()); }
    QString text(QAccessible::Text t) const override {
        // A name set on the widget wins; this text is the fallback for a grid without one.
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return QStringLiteral("Excelプレビュー");
        return QAccessibleWidget::text(t);
    }
    int childCount() const override { return PreviewGrid::ROW_COUNT * PreviewGrid::COL_COUNT; }
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount()) return nullptr;
        // Children are numbered row by row: with 13 columns, index 15 is row 1, column 2.
        return cellAt(index / PreviewGrid::COL_COUNT, index % PreviewGrid::COL_COUNT);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        // Searches the cells made so far; an interface that cellAt() did not hand out gives -1.
        for (const auto& [index, id] : cells_)
            if (QAccessible::accessibleInterface(id) == child) return index;
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        const QPoint p = widget()->mapFromGlobal(QPoint(x, y));
        const int row = p.y() / PreviewGrid::ROW_HEIGHT - 1, col = p.x() / PreviewGrid::COL_WIDTH;
        // The test on y comes before row is trusted: a point in the letter band or above the grid
        // has no cell, whatever the division gave.
        if (p.y() < PreviewGrid::ROW_HEIGHT || row >= rowCount() || col < 0 || col >= columnCount()) return nullptr;
        return cellAt(row, col);
    }
    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::TableInterface) return static_cast<QAccessibleTableInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }

    QAccessibleInterface* caption() const override { return nullptr; }
    QAccessibleInterface* summary() const override { return nullptr; }
    // Returns the same interface for a position each time, so a reader can compare cells and
    // indexOfChild() can find them. Positions outside the table give null, and that check also
    // keeps cell_text() within its bounds.
    QAccessibleInterface* cellAt(int row, int col) const override {
        if (row < 0 || row >= rowCount() || col < 0 || col >= columnCount()) return nullptr;
        const int index = row * PreviewGrid::COL_COUNT + col;
        auto it = cells_.find(index);
        if (it == cells_.end()) {
            auto* cell = new PreviewCellAccessible(grid(), row, col);
            // Registering hands the cell to Qt's cache, and the id kept here is what the
            // destructor later deletes.
            it = cells_.emplace(index, QAccessible::registerAccessibleInterface(cell)).first;
        }
        return QAccessible::accessibleInterface(it->second);
    }
    int selectedCellCount() const override { return selectedRowCount() * columnCount(); }
    QList<QAccessibleInterface*> selectedCells() const override {
        QList<QAccessibleInterface*> cells;
        for (int r : selectedRows())
            for (int c = 0; c < columnCount(); ++c) cells << cellAt(r, c);
        return cells;
    }
    QString columnDescription(int column) const override { return QString(QChar('A' + column)); }
    QString rowDescription(int row) const override { return QStringLiteral("%1 行目").arg(row + 1); }
    int selectedColumnCount() const override { return 0; }
    // Tests whether a row is highlighted, not its value, so a highlighted row 0 still counts as
    // one.
    int selectedRowCount() const override { return grid()->highlighted_row() ? 1 : 0; }
    int columnCount() const override { return PreviewGrid::COL_COUNT; }
    int rowCount() const override { return PreviewGrid::ROW_COUNT; }
    QList<int> selectedColumns() const override { return {}; }
    QList<int> selectedRows() const override {
        if (auto r = grid()->highlighted_row()) return {*r};
        return {};
    }
    bool isColumnSelected(int) const override { return false; }
    bool isRowSelected(int row) const override { return grid()->highlighted_row() == row; }
    // The header row is chosen with the row buttons beside the grid.
    bool selectRow(int) override { return false; }
    bool selectColumn(int) override { return false; }
    bool unselectRow(int) override { return false; }
    bool unselectColumn(int) override { return false; }
    void modelChange(QAccessibleTableModelChangeEvent*) override {}

private:
    // Keyed by row * 13 + column, and mutable because the const query methods fill it on demand.
    mutable std::map<int, QAccessible::Id> cells_;
};

QAccessibleInterface* preview_grid_accessible(const QString& class_name, QObject* object) {
    // The widget test makes the cast to QWidget valid. Returning null for other classes lets Qt
    // carry on with its other factories.
    if (class_name == QLatin1String(PreviewGrid::staticMetaObject.className()) && object && object->isWidgetType())
        return new PreviewTableAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

}  // namespace

void install_preview_grid_accessible() {
    // A static local is initialised once, so the call made by each new grid installs the factory a
    // single time. The comma gives the variable a value, as installFactory() returns none.
    static const bool installed = (QAccessible::installFactory(&preview_grid_accessible), true);
    (void)installed;
}

}  // namespace picori
