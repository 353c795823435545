#pragma once
// A flat table model over a list the model does not own: the rows are counted and their cell texts taken
// from the list each time the view asks, so the view always shows the list as it is.

#include <QAbstractTableModel>
#include <QStringList>
#include <functional>
#include <vector>

class TListModel : public QAbstractTableModel {
  Q_OBJECT
public:
  struct TColumn {
    QString Header;
    int Width;
    Qt::Alignment Alignment;
  };
  TListModel(std::vector<TColumn> Columns, std::function<int()> RowCount,
             std::function<QString(int Row, int Column)> CellText, QObject* Parent = nullptr);

  const std::vector<TColumn>& Columns() const { return FColumns; }
  // Drops all rows and takes them anew from the list.
  void Rebuild();

  int rowCount(const QModelIndex& Parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& Parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& Index, int Role) const override;
  QVariant headerData(int Section, Qt::Orientation Orientation, int Role) const override;

private:
  std::vector<TColumn> FColumns;
  std::function<int()> FRowCount;
  std::function<QString(int, int)> FCellText;
  int FRows = 0;
};
