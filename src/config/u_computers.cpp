/*
 * Loads, saves and searches the destination computers of the section "Destinations", where
 * computer i is kept as the keys Name<i>, IP<i>, MAC<i>, BC<i>, Port<i> and GUID<i> below a Count
 * key. Loading clears the list before filling it, and saving erases the section before writing, so
 * after either the file and the list match entry for entry. The lookups scan the list in order and
 * return the first match.
 */
#include "config/u_computers.h"

#include "config/inifile.h"
#include "util/textcase.h"

namespace {
const char kSection[] = "Destinations";
}

TDestination::TDestination() : FGUID(NewGUID()) {}

void TDestinationList::LoadFromIni(const TIniFile* Ini, const TShowMessage& OnMessage) {
  if (!Ini) return;
  Clear();
  // Capped at kMaxListCount, and OnMessage hears of the cut, so a damaged file cannot demand an
  // unbounded list.
  const int32_t count = ReadCount(*Ini, kSection, "Count", kMaxListCount, OnMessage);
  for (int32_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    auto d = std::make_unique<TDestination>();
    d->SetComputername(Ini->ReadString(kSection, "Name" + n, ""));
    d->SetIPAddress(Ini->ReadString(kSection, "IP" + n, "0.0.0.0"));
    d->SetMACAddress(Ini->ReadString(kSection, "MAC" + n, "00:00:00:00:00:00"));
    d->SetBCAddress(Ini->ReadString(kSection, "BC" + n, "0.0.0.255"));
    d->SetWOLPort(Ini->ReadInteger(kSection, "Port" + n, 7));
    // The stored GUID replaces the fresh one even when the key is missing: copy jobs refer to it.
    d->SetGUID(ReadGUID(*Ini, kSection, "GUID" + n));
    Add(std::move(d));
  }
}

void TDestinationList::SaveToIni(TIniFile* Ini) const {
  if (!Ini) return;
  // Every key goes, so none of a longer earlier list survives; the administrator's comments stay.
  Ini->EraseKeys(kSection);
  Ini->WriteInteger(kSection, "Count", Count());
  for (int i = 0; i < Count(); ++i) {
    const TDestination* d = Items(i);
    const std::string n = std::to_string(i);
    Ini->WriteString(kSection, "Name" + n, d->Computername());
    Ini->WriteString(kSection, "IP" + n, d->IPAddress());
    Ini->WriteString(kSection, "MAC" + n, d->MACAddress());
    Ini->WriteString(kSection, "BC" + n, d->BCAddress());
    Ini->WriteInteger(kSection, "Port" + n, d->WOLPort());
    WriteGUID(*Ini, kSection, "GUID" + n, d->GUID());
  }
}

std::string TDestinationList::GetComputername(const TGUID& Guid) const {
  const TDestination* d = Computer(Guid);
  return d ? d->Computername() : std::string();
}

TGUID TDestinationList::GetGUID(const std::string& Computername) const {
  const std::string wanted = Utf8ToLower(Computername);
  for (const auto& d : *this)
    if (Utf8ToLower(d->Computername()) == wanted) return d->GUID();
  return GUID_NULL;
}

// The list keeps ownership of the returned computer: the pointer is valid only until that entry is
// removed or the list is cleared, which LoadFromIni does first.
TDestination* TDestinationList::Computer(const TGUID& Guid) const {
  for (const auto& d : *this)
    if (d->GUID() == Guid) return d.get();
  return nullptr;
}
