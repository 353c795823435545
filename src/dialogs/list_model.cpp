/*
 * Wraps two callbacks, one counting the list's rows and one giving a cell's text, as a flat table
 * model. The row count is cached in FRows and taken anew only by Rebuild, so the owner calls
 * Rebuild after the list changes.
 */
#include "dialogs/list_model.h"

TListModel::TListModel(std::vector<TColumn> Columns, std::function<int()> RowCount,
                       std::function<QString(int, int)> CellText, QObject* Parent)
    : QAbstractTableModel(Parent), FColumns(std::move(Columns)), FRowCount(std::move(RowCount)),
      FCellText(std::move(CellText)) {}

void TListModel::Rebuild() {
  beginResetModel();
  FRows = FRowCount();
  endResetModel();
}

int TListModel::rowCount(const QModelIndex& Parent) const { return Parent.isValid() ? 0 : FRows; }

int TListModel::columnCount(const QModelIndex& Parent) const {
  return Parent.isValid() ? 0 : static_cast<int>(FColumns.size());
}

QVariant TListModel::data(const QModelIndex& Index, int Role) const {
  // The live count is checked as well as the cached one, so a row the list has lost since the last
  // Rebuild reads as empty instead of reaching past its end.
  if (!Index.isValid() || Index.row() >= FRows || Index.row() >= FRowCount()) return {};
  switch (Role) {
    case Qt::DisplayRole:
      return FCellText(Index.row(), Index.column());
    case Qt::TextAlignmentRole:
      // Cells keep the column's horizontal alignment and sit at the top; headers are centred
      // vertically.
      return static_cast<int>(FColumns[Index.column()].Alignment | Qt::AlignTop);
    default:
      return {};
  }
}

QVariant TListModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
  if (Orientation != Qt::Horizontal || Section < 0 || Section >= static_cast<int>(FColumns.size())) return {};
  if (Role == Qt::DisplayRole) return FColumns[Section].Header;
  if (Role == Qt::TextAlignmentRole) return static_cast<int>(FColumns[Section].Alignment | Qt::AlignVCenter);
  return {};
}
