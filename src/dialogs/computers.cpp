/*
 * Shows the destination computers of DestinationList in a read-only table and edits them through
 * the one TfrmComputer passed in. Add and Change fill its fields, run it modally and write the
 * values back into the list at once. Deletions are also taken out of the list at once, but they
 * are kept in FDeleted with their rows, so that any result other than Accepted puts them back in
 * done. Changes made through Ändern are not undone that way. Without a DestinationList the table
 * is empty and the row buttons do nothing.
 */
#include "dialogs/computers.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <memory>

#include "config/u_computers.h"
#include "config/u_copyfiles.h"
#include "dialogs/background_work.h"
#include "dialogs/computer.h"
#include "dialogs/field_to_int.h"
#include "dialogs/ipaddress_edit.h"
#include "dialogs/list_model.h"
#include "dialogs/shutdown_request.h"
#include "dialogs/user_prompts.h"
#include "remote/u_shutdown.h"
#include "remote/u_wol.h"

TfrmComputers::TfrmComputers(TfrmComputer* Computer, QWidget* Parent)
    : QDialog(Parent), ShutdownCommand(DefaultShutdownCommand), FComputer(Computer) {
  setObjectName(QStringLiteral("frmComputers"));
  setWindowTitle(QStringLiteral("Zielcomputer"));
  setSizeGripEnabled(true);
  resize(760, 380);

  // The model asks the two lambdas for the row count and the cell texts, so FillDestinationList's
  // Rebuild after each change is what brings the view up to date. The widths given here also size
  // the header sections below.
  FModel = new TListModel({{QStringLiteral("Computername"), 150, Qt::AlignLeft},
                           {QStringLiteral("IP-Adresse"), 110, Qt::AlignLeft},
                           {QStringLiteral("MAC-Adresse"), 130, Qt::AlignLeft},
                           {QStringLiteral("Broadcast-Adresse"), 120, Qt::AlignLeft},
                           {QStringLiteral("WOL-Port"), 70, Qt::AlignLeft}},
                          [this] { return DestinationList ? static_cast<int>(DestinationList->Count()) : 0; },
                          [this](int Row, int Column) { return VSTDestinationGetText(Row, Column); }, this);
  VSTDestination = new QTreeView(this);
  VSTDestination->setObjectName(QStringLiteral("VSTDestination"));
  VSTDestination->setModel(FModel);
  VSTDestination->setRootIsDecorated(false);
  VSTDestination->setItemsExpandable(false);
  VSTDestination->setUniformRowHeights(true);
  VSTDestination->setSelectionBehavior(QAbstractItemView::SelectRows);
  VSTDestination->setSelectionMode(QAbstractItemView::SingleSelection);
  VSTDestination->setEditTriggers(QAbstractItemView::NoEditTriggers);
  VSTDestination->header()->setSectionsMovable(true);
  VSTDestination->header()->setSectionResizeMode(QHeaderView::Interactive);
  for (int i = 0; i < static_cast<int>(FModel->Columns().size()); ++i)
    VSTDestination->header()->resizeSection(i, FModel->Columns()[i].Width);

  auto MakeButton = [this](const QString& Name, const QString& Caption) {
    auto* Button = new QPushButton(Caption, this);
    Button->setObjectName(Name);
    Button->setFixedSize(85, 39);
    Button->setAutoDefault(false);
    return Button;
  };
  bdgbtnNeu = MakeButton(QStringLiteral("bdgbtnNeu"), QStringLiteral("Hinzufügen"));
  bdgbtnAendern = MakeButton(QStringLiteral("bdgbtnAendern"), QStringLiteral("Ändern"));
  bdgbtnLoeschen = MakeButton(QStringLiteral("bdgbtnLoeschen"), QStringLiteral("Löschen"));
  bdgbtnWakeOnLan = MakeButton(QStringLiteral("bdgbtnWakeOnLan"), QStringLiteral("WoL"));
  bdgbtnShutdown = MakeButton(QStringLiteral("bdgbtnShutdown"), QStringLiteral("Shutdown"));
  bdgbtnSpeichern = MakeButton(QStringLiteral("bdgbtnSpeichern"), QStringLiteral("Speichern"));
  bdgbtnAbbrechen = MakeButton(QStringLiteral("bdgbtnAbbrechen"), QStringLiteral("Abbrechen"));
  FShutdownWork = new TBackgroundWork(this);

  auto* Side = new QVBoxLayout;
  for (QPushButton* Button : {bdgbtnNeu, bdgbtnAendern, bdgbtnLoeschen}) Side->addWidget(Button);
  Side->addSpacing(16);
  Side->addWidget(bdgbtnWakeOnLan);
  Side->addWidget(bdgbtnShutdown);
  Side->addStretch(1);
  Side->addWidget(bdgbtnSpeichern);
  Side->addWidget(bdgbtnAbbrechen);
  auto* Layout = new QHBoxLayout(this);
  Layout->addWidget(VSTDestination, 1);
  Layout->addLayout(Side);

  // A double click has already made the clicked row current, which is the row bdgbtnAendernClick
  // edits.
  connect(VSTDestination, &QTreeView::doubleClicked, this, [this](const QModelIndex&) { bdgbtnAendernClick(); });
  connect(bdgbtnNeu, &QPushButton::clicked, this, &TfrmComputers::bdgbtnNeuClick);
  connect(bdgbtnAendern, &QPushButton::clicked, this, &TfrmComputers::bdgbtnAendernClick);
  connect(bdgbtnLoeschen, &QPushButton::clicked, this, &TfrmComputers::bdgbtnLoeschenClick);
  connect(bdgbtnWakeOnLan, &QPushButton::clicked, this, &TfrmComputers::bdgbtnWakeOnLanClick);
  connect(bdgbtnShutdown, &QPushButton::clicked, this, &TfrmComputers::bdgbtnShutdownClick);
  // Speichern only accepts: the list already holds every change, and done decides whether the
  // deletions stand.
  connect(bdgbtnSpeichern, &QPushButton::clicked, this, &QDialog::accept);
  connect(bdgbtnAbbrechen, &QPushButton::clicked, this, &QDialog::reject);
}

// FDeleted is cleared on every showing, so deletions from an earlier, accepted showing can never
// be restored. The table is rebuilt because the list may have changed while the dialog was hidden.
void TfrmComputers::showEvent(QShowEvent* Event) {
  FDeleted.clear();
  FillDestinationList();
  QDialog::showEvent(Event);
}

void TfrmComputers::FillDestinationList() { FModel->Rebuild(); }

// Returns an empty text for rows outside the list and for unknown columns.
QString TfrmComputers::VSTDestinationGetText(int Row, int Column) const {
  if (!DestinationList || Row < 0 || Row >= static_cast<int>(DestinationList->Count())) return {};
  const TDestination& Computer = *DestinationList->Items(Row);
  switch (Column) {
    case 0: return QString::fromStdString(Computer.Computername());
    case 1: return QString::fromStdString(Computer.IPAddress());
    case 2: return QString::fromStdString(Computer.MACAddress());
    case 3: return QString::fromStdString(Computer.BCAddress());
    case 4: return QString::number(Computer.WOLPort());
    default: return {};
  }
}

// Returns -1 when nothing is current, there is no list, or the current row lies past the list's
// end; every row button then does nothing.
int TfrmComputers::FocusedRow() const {
  const QModelIndex Current = VSTDestination->currentIndex();
  if (!DestinationList || !Current.isValid() || Current.row() >= static_cast<int>(DestinationList->Count())) return -1;
  return Current.row();
}

// New computers start with the all-zero MAC, which the WoL tests refuse, and port 7. Passing
// nullptr to NamesBesides returns every name. The TDestination is added only after all setters
// succeed; if one throws, its message shows and the list is left unchanged.
void TfrmComputers::bdgbtnNeuClick() {
  if (!DestinationList) return;
  FComputer->edtComputername->clear();
  FComputer->edtIP->SetText(QStringLiteral("0.0.0.0"));
  FComputer->edtBC->SetText(QStringLiteral("0.0.0.255"));
  FComputer->SetMACText(QStringLiteral("00:00:00:00:00:00"));
  FComputer->edtWOL->setText(QStringLiteral("7"));
  FComputer->TakenNames = NamesBesides(nullptr);
  if (ExecModal(*FComputer) != QDialog::Accepted) return;
  auto Computer = std::make_unique<TDestination>();
  try {
    Computer->SetComputername(FComputer->edtComputername->text().toStdString());
    Computer->SetIPAddress(FComputer->edtIP->Text().toStdString());
    Computer->SetBCAddress(FComputer->edtBC->Text().toStdString());
    Computer->SetMACAddress(FComputer->medtMAC->text().toStdString());
    Computer->SetWOLPort(FieldToInt(FComputer->edtWOL->text()));
  } catch (const std::exception& Error) {
    ShowErrorMessage(this, QString::fromStdString(Error.what()));
    return;
  }
  DestinationList->Add(std::move(Computer));
  FillDestinationList();
}

// This computer's own name is left out of TakenNames, so keeping the name passes the duplicate
// check. The values go straight into the list entry.
void TfrmComputers::bdgbtnAendernClick() {
  const int Row = FocusedRow();
  if (Row < 0) return;
  TDestination& Computer = *DestinationList->Items(Row);
  FComputer->edtComputername->setText(QString::fromStdString(Computer.Computername()));
  FComputer->edtIP->SetText(QString::fromStdString(Computer.IPAddress()));
  FComputer->edtBC->SetText(QString::fromStdString(Computer.BCAddress()));
  FComputer->SetMACText(QString::fromStdString(Computer.MACAddress()));
  FComputer->edtWOL->setText(QString::number(Computer.WOLPort()));
  FComputer->TakenNames = NamesBesides(&Computer);
  if (ExecModal(*FComputer) != QDialog::Accepted) return;
  Computer.SetComputername(FComputer->edtComputername->text().toStdString());
  Computer.SetIPAddress(FComputer->edtIP->Text().toStdString());
  Computer.SetBCAddress(FComputer->edtBC->Text().toStdString());
  Computer.SetMACAddress(FComputer->medtMAC->text().toStdString());
  try {
    Computer.SetWOLPort(FieldToInt(FComputer->edtWOL->text()));
  } catch (const std::exception& Error) {
    ShowErrorMessage(this, QString::fromStdString(Error.what()));
  }
  FillDestinationList();
}

void TfrmComputers::bdgbtnLoeschenClick() {
  const int Row = FocusedRow();
  if (Row < 0) return;
  const TDestination* Computer = DestinationList->Items(Row);
  // A job whose computer is gone fails every night, as the command line's refusal says.
  if (const QString Jobs = JobsUsing(*Computer); !Jobs.isEmpty()) {
    QMessageBox Box(QMessageBox::Question, QStringLiteral("Pallaston"),
                    QStringLiteral("Der Zielcomputer \"%1\" wird von den Aufträgen %2 verwendet. Ohne ihn schlagen "
                                   "diese Aufträge bei jedem Lauf fehl, bis ihnen über \"Ändern\" ein anderer "
                                   "Zielcomputer zugewiesen ist. Soll er trotzdem gelöscht werden?")
                        .arg(QString::fromStdString(Computer->Computername()), Jobs),
                    QMessageBox::Yes | QMessageBox::No, this);
    Box.setObjectName(QStringLiteral("DeleteComputerInUse"));
    Box.button(QMessageBox::Yes)->setText(QStringLiteral("Löschen"));
    Box.button(QMessageBox::No)->setText(QStringLiteral("Nicht löschen"));
    Box.setDefaultButton(QMessageBox::No);
    if (ExecModal(Box) != QMessageBox::Yes) return;
  }
  // Extract takes the entry out of the list. The pair keeps its row and the entry itself so that
  // done can put it back.
  FDeleted.emplace_back(Row, DestinationList->Extract(Computer));
  FillDestinationList();
}

// Worked example for list A B C D E: deleting row 1 (B), then row 2 of A C D E (D), gives FDeleted
// [(1,B),(2,D)]. In reverse, D is inserted at 2 (A C D E), then B at 1 (A B C D E). std::min keeps
// an index no larger than Count.
void TfrmComputers::done(int Result) {
  if (Result != QDialog::Accepted && DestinationList) {
    // Back to their rows, the last deleted first, so every row is the one it had.
    for (auto It = FDeleted.rbegin(); It != FDeleted.rend(); ++It)
      DestinationList->Insert(std::min(It->first, DestinationList->Count()), std::move(It->second));
    FillDestinationList();
  }
  FDeleted.clear();
  QDialog::done(Result);
}

// Yields a text such as "\"A\", \"B\"", where each name is a job description. The result is empty
// when no job uses the computer, or when CopyFileList is unset.
QString TfrmComputers::JobsUsing(const TDestination& Computer) const {
  QStringList Jobs;
  if (CopyFileList)
    for (const auto& Job : *CopyFileList)
      if (Job->DestinationGUID() == Computer.GUID())
        Jobs << QStringLiteral("\"%1\"").arg(QString::fromStdString(Job->Description()));
  return Jobs.join(QStringLiteral(", "));
}

// Entries are compared by pointer, not by name; nullptr matches none, so all names are returned.
std::vector<std::string> TfrmComputers::NamesBesides(const TDestination* Computer) const {
  std::vector<std::string> Names;
  if (DestinationList)
    for (const auto& Other : *DestinationList)
      if (Other.get() != Computer) Names.push_back(Other->Computername());
  return Names;
}

// Uses the stored values, not the editor's, so the entry is checked again here.
void TfrmComputers::bdgbtnWakeOnLanClick() {
  const int Row = FocusedRow();
  if (Row < 0) return;
  const TDestination& Computer = *DestinationList->Items(Row);
  // A computer stored before its MAC address was checked may still hold an empty or partial one.
  const QString MAC = QString::fromStdString(Computer.MACAddress());
  if (!IsCompleteMAC(MAC) || IsZeroMAC(MAC)) {
    ShowErrorMessage(this, QStringLiteral("Die MAC-Adresse \"%1\" von \"%2\" ist unvollständig oder 00-00-00-00-00-00; "
                                          "es wurde kein Wake-on-LAN-Paket gesendet. Tragen sie über \"Ändern\" die "
                                          "MAC-Adresse des Zielcomputers ein.")
                               .arg(MAC, QString::fromStdString(Computer.Computername())));
    return;
  }
  try {
    WakeOnLan(Computer.MACAddress(), Computer.BCAddress(), Computer.WOLPort());
  } catch (const std::exception& Error) {
    ShowErrorMessage(this, QString::fromStdString(Error.what()));
  }
}

// The list has its own TBackgroundWork, apart from the editor's, so each can run one request. The
// lambda re-enables the button once the request has ended.
void TfrmComputers::bdgbtnShutdownClick() {
  const int Row = FocusedRow();
  if (Row < 0) return;
  const QString Name = QString::fromStdString(DestinationList->Items(Row)->Computername());
  if (!StartShutdownRequest(*FShutdownWork, this, Name, ShutdownCommand, [this] { bdgbtnShutdown->setEnabled(true); }))
    return;
  bdgbtnShutdown->setEnabled(false);
}

bool TfrmComputers::ShutdownRunning() const { return FShutdownWork->Busy(); }
