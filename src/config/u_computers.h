#pragma once
// Destination computers: the machines that receive copies, with the addresses to reach, wake and shut
// them down, and the GUID by which copy jobs name them. Stored in the section "Destinations".

#include <cstdint>
#include <string>

#include "config/ini_values.h"
#include "config/owninglist.h"
#include "util/guid.h"

class TIniFile;

class TDestination {
 public:
  // A new computer gets a fresh random GUID; the other fields take their defaults.
  TDestination();

  const std::string& BCAddress() const { return FBCAddress; }
  void SetBCAddress(const std::string& Value) { FBCAddress = Value; }
  const std::string& Computername() const { return FComputername; }
  void SetComputername(const std::string& Value) { FComputername = Value; }
  // "aa:bb:cc:dd:ee:ff" or "aa-bb-cc-dd-ee-ff".
  const std::string& MACAddress() const { return FMACAddress; }
  void SetMACAddress(const std::string& Value) { FMACAddress = Value; }
  const std::string& IPAddress() const { return FIPAddress; }
  void SetIPAddress(const std::string& Value) { FIPAddress = Value; }
  int32_t WOLPort() const { return FWOLPort; }
  void SetWOLPort(int32_t Value) { FWOLPort = Value; }
  const TGUID& GUID() const { return FGUID; }
  void SetGUID(const TGUID& Value) { FGUID = Value; }

 private:
  std::string FBCAddress = "0.0.0.255";
  std::string FComputername;
  std::string FMACAddress = "00:00:00:00:00:00";
  std::string FIPAddress = "0.0.0.0";
  int32_t FWOLPort = 7;
  TGUID FGUID;
};

class TDestinationList : public TOwningList<TDestination> {
 public:
  // Replaces the list with the computers of "Destinations". Nothing happens without an INI file. A
  // malformed GUID raises EConvertError; the computers before it stay loaded. OnMessage hears of a
  // count that had to be cut down.
  void LoadFromIni(const TIniFile* Ini, const TShowMessage& OnMessage = nullptr);
  // Writes "Destinations" anew (the old section is erased first).
  void SaveToIni(TIniFile* Ini) const;

  // Name of the first computer with that GUID; empty when there is none.
  std::string GetComputername(const TGUID& Guid) const;
  // GUID of the first computer with that name in any letter case ("MÜLLER" finds "müller"); the
  // all-zero GUID when there is none. Names are not trimmed.
  TGUID GetGUID(const std::string& Computername) const;
  // The list's own first computer with that GUID; nullptr when there is none.
  TDestination* Computer(const TGUID& Guid) const;
};
