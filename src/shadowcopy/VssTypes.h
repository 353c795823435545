/*
 * Declares the snapshot service's result codes, enumerations, context and attribute bits and the
 * records it fills, under the service's published names and values. Result codes are 32-bit signed
 * values whose top bit marks failure, so the checks below only test the sign. The enumerations
 * give each value explicitly because they are compared with what the service returns. The records
 * hold their texts as std::string.
 */
#pragma once
// Result codes, enumerations, constants and records of the snapshot service, declared with the names
// and values the service publishes, so that the requester reads like any other requester of it.

#include <cstdint>
#include <string>
#include <vector>

#include "util/guid.h"

using HRESULT = int32_t;
using VSS_ID = TGUID;
using VSS_TIMESTAMP = int64_t; // a file time: 100 ns units since 1601-01-01 UTC
using TGuidList = std::vector<TGUID>;

// Reinterprets the 32 bits as signed: 0x80004005 becomes a negative number, which is what makes
// E_FAIL count as Failed.
constexpr HRESULT MakeHResult(uint32_t Code) { return static_cast<HRESULT>(Code); }
// Gives back the unsigned bit pattern, so HResultCode(MakeHResult(x)) is x for every x.
constexpr uint32_t HResultCode(HRESULT Hr) { return static_cast<uint32_t>(Hr); }
// Only the sign counts. S_OK and S_FALSE (1) both succeed, and so do the positive VSS_S_ASYNC
// codes, so a caller that must tell pending from finished compares with those codes rather than
// using Succeeded.
constexpr bool Succeeded(HRESULT Hr) { return Hr >= 0; }
constexpr bool Failed(HRESULT Hr) { return Hr < 0; }
// A Win32 error code carried in an HRESULT (facility 7).
constexpr HRESULT HResultFromWin32(uint32_t Code) {
  // Keeps only the low 16 bits of Code and sets facility 7 and the failure bit over them: 5 gives
  // 0x80070005 (E_ACCESSDENIED), 0x57 gives E_INVALIDARG, and 0x10005 gives the same as 5. Zero
  // maps to S_OK rather than 0x80070000, so success stays success.
  return Code == 0 ? 0 : MakeHResult((Code & 0xFFFF) | 0x80070000u);
}

// General and COM result codes.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001);
constexpr HRESULT E_FAIL = MakeHResult(0x80004005);
constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFF);
// These three carry facility 7, so each equals HResultFromWin32 of its low 16 bits, for example
// 0xE for E_OUTOFMEMORY.
constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005);
constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000E);
constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057);
// CreateVssThread accepts this answer in place of success, but only when its caller allows
// security that is set already.
constexpr HRESULT RPC_E_TOO_LATE = MakeHResult(0x80010119);
constexpr HRESULT RPC_E_NO_GOOD_SECURITY_PACKAGES = MakeHResult(0x8001011A);

// Asynchronous states (success codes).
constexpr HRESULT VSS_S_ASYNC_PENDING = 0x00042309;
// Like PENDING, these have the top bit clear, so Succeeded is true for every asynchronous state,
// cancelled included.
constexpr HRESULT VSS_S_ASYNC_FINISHED = 0x0004230A;
constexpr HRESULT VSS_S_ASYNC_CANCELLED = 0x0004230B;

// Service errors.
constexpr HRESULT VSS_E_BAD_STATE = MakeHResult(0x80042301);
// Each service error goes through MakeHResult with the top bit set, so Failed is true for all of
// them.
constexpr HRESULT VSS_E_UNEXPECTED = MakeHResult(0x80042302);
constexpr HRESULT VSS_E_PROVIDER_ALREADY_REGISTERED = MakeHResult(0x80042303);
constexpr HRESULT VSS_E_PROVIDER_NOT_REGISTERED = MakeHResult(0x80042304);
constexpr HRESULT VSS_E_PROVIDER_VETO = MakeHResult(0x80042306);
constexpr HRESULT VSS_E_PROVIDER_IN_USE = MakeHResult(0x80042307);
constexpr HRESULT VSS_E_OBJECT_NOT_FOUND = MakeHResult(0x80042308);
constexpr HRESULT VSS_E_VOLUME_NOT_SUPPORTED = MakeHResult(0x8004230C);
constexpr HRESULT VSS_E_OBJECT_ALREADY_EXISTS = MakeHResult(0x8004230D);
constexpr HRESULT VSS_E_VOLUME_NOT_SUPPORTED_BY_PROVIDER = MakeHResult(0x8004230E);
constexpr HRESULT VSS_E_UNEXPECTED_PROVIDER_ERROR = MakeHResult(0x8004230F);
constexpr HRESULT VSS_E_CORRUPT_XML_DOCUMENT = MakeHResult(0x80042310);
constexpr HRESULT VSS_E_INVALID_XML_DOCUMENT = MakeHResult(0x80042311);
constexpr HRESULT VSS_E_MAXIMUM_NUMBER_OF_VOLUMES_REACHED = MakeHResult(0x80042312);
constexpr HRESULT VSS_E_FLUSH_WRITES_TIMEOUT = MakeHResult(0x80042313);
constexpr HRESULT VSS_E_HOLD_WRITES_TIMEOUT = MakeHResult(0x80042314);
constexpr HRESULT VSS_E_UNEXPECTED_WRITER_ERROR = MakeHResult(0x80042315);
constexpr HRESULT VSS_E_SNAPSHOT_SET_IN_PROGRESS = MakeHResult(0x80042316);
constexpr HRESULT VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED = MakeHResult(0x80042317);
constexpr HRESULT VSS_E_WRITER_INFRASTRUCTURE = MakeHResult(0x80042318);
constexpr HRESULT VSS_E_WRITER_NOT_RESPONDING = MakeHResult(0x80042319);
constexpr HRESULT VSS_E_INSUFFICIENT_STORAGE = MakeHResult(0x8004231F);
constexpr HRESULT VSS_E_WRITERERROR_TIMEOUT = MakeHResult(0x800423F2);
constexpr HRESULT VSS_E_WRITERERROR_RETRYABLE = MakeHResult(0x800423F3);
constexpr HRESULT VSS_E_WRITERERROR_NONRETRYABLE = MakeHResult(0x800423F4);
constexpr HRESULT VSS_E_WRITER_STATUS_NOT_AVAILABLE = MakeHResult(0x80042409);

// All 32 bits set, the largest uint32_t value.
constexpr uint32_t INFINITE = 0xFFFFFFFF;

// Snapshot contexts and snapshot attribute bits (a context is made of attribute bits).
constexpr uint32_t VSS_CTX_BACKUP = 0;
// Each attribute is a single bit, so attributes combine with |. A context of 0, as VSS_CTX_BACKUP,
// sets none of them.
constexpr uint32_t VSS_VOLSNAP_ATTR_PERSISTENT = 0x00000001;
constexpr uint32_t VSS_VOLSNAP_ATTR_NO_AUTORECOVERY = 0x00000002;
constexpr uint32_t VSS_VOLSNAP_ATTR_CLIENT_ACCESSIBLE = 0x00000004;
constexpr uint32_t VSS_VOLSNAP_ATTR_NO_AUTO_RELEASE = 0x00000008;
constexpr uint32_t VSS_VOLSNAP_ATTR_NO_WRITERS = 0x00000010;
constexpr uint32_t VSS_VOLSNAP_ATTR_TRANSPORTABLE = 0x00000020;
constexpr uint32_t VSS_VOLSNAP_ATTR_HARDWARE_ASSISTED = 0x00010000;
constexpr uint32_t VSS_VOLSNAP_ATTR_DIFFERENTIAL = 0x00020000;
constexpr uint32_t VSS_VOLSNAP_ATTR_PLEX = 0x00040000;
constexpr uint32_t VSS_VOLSNAP_ATTR_IMPORTED = 0x00080000;
constexpr uint32_t VSS_VOLSNAP_ATTR_EXPOSED_LOCALLY = 0x00100000;
constexpr uint32_t VSS_VOLSNAP_ATTR_EXPOSED_REMOTELY = 0x00200000;
constexpr uint32_t VSS_VOLSNAP_ATTR_DELAYED_POSTSNAPSHOT = 0x01000000;
// The file-share backup context is exactly the no-writers bit, so it differs from VSS_CTX_BACKUP
// in that one bit only.
constexpr uint32_t VSS_CTX_FILE_SHARE_BACKUP = VSS_VOLSNAP_ATTR_NO_WRITERS;

// Each enumeration fixes int32_t storage and explicit values, so a number read from the service
// maps onto the same enumerator.
enum VSS_OBJECT_TYPE : int32_t {
  VSS_OBJECT_UNKNOWN = 0,
  VSS_OBJECT_NONE = 1,
  VSS_OBJECT_SNAPSHOT_SET = 2,
  VSS_OBJECT_SNAPSHOT = 3,
  VSS_OBJECT_PROVIDER = 4,
};

enum VSS_BACKUP_TYPE : int32_t {
  VSS_BT_UNDEFINED = 0,
  VSS_BT_FULL = 1,
  VSS_BT_INCREMENTAL = 2,
  VSS_BT_DIFFERENTIAL = 3,
  VSS_BT_LOG = 4,
  VSS_BT_COPY = 5,
  VSS_BT_OTHER = 6,
};

enum VSS_WRITER_STATE : int32_t {
  VSS_WS_UNKNOWN = 0,
  VSS_WS_STABLE = 1,
  VSS_WS_WAITING_FOR_FREEZE = 2,
  VSS_WS_WAITING_FOR_THAW = 3,
  VSS_WS_WAITING_FOR_POST_SNAPSHOT = 4,
  VSS_WS_WAITING_FOR_BACKUP_COMPLETE = 5,
  VSS_WS_FAILED_AT_IDENTIFY = 6,
  VSS_WS_FAILED_AT_PREPARE_BACKUP = 7,
  VSS_WS_FAILED_AT_PREPARE_SNAPSHOT = 8,
  VSS_WS_FAILED_AT_FREEZE = 9,
  VSS_WS_FAILED_AT_THAW = 10,
  VSS_WS_FAILED_AT_POST_SNAPSHOT = 11,
  VSS_WS_FAILED_AT_BACKUP_COMPLETE = 12,
  VSS_WS_FAILED_AT_PRE_RESTORE = 13,
  VSS_WS_FAILED_AT_POST_RESTORE = 14,
  VSS_WS_FAILED_AT_BACKUPSHUTDOWN = 15,
};

// Excluded-file descriptors are read from a writer's exclude list. The other three types mark the
// file, database and log lists of a component.
enum _VSS_DESCRIPTOR_TYPE : int32_t {
  VSS_FDT_UNDEFINED = 0,
  VSS_FDT_EXCLUDE_FILES = 1,
  VSS_FDT_FILELIST = 2,
  VSS_FDT_DATABASE = 3,
  VSS_FDT_DATABASE_LOG = 4,
};

enum _VSS_COMPONENT_TYPE : int32_t {
  VSS_CT_UNDEFINED = 0,
  VSS_CT_DATABASE = 1,
  VSS_CT_FILEGROUP = 2,
};
using VSS_COMPONENT_TYPE = _VSS_COMPONENT_TYPE;

enum _VSS_RESTOREMETHOD_ENUM : int32_t {
  VSS_RME_UNDEFINED = 0,
  VSS_RME_RESTORE_IF_NOT_THERE = 1,
  VSS_RME_RESTORE_IF_CAN_REPLACE = 2,
  VSS_RME_STOP_RESTORE_START = 3,
  VSS_RME_RESTORE_TO_ALTERNATE_LOCATION = 4,
  VSS_RME_RESTORE_AT_REBOOT = 5,
  VSS_RME_RESTORE_AT_REBOOT_IF_CANNOT_REPLACE = 6,
  VSS_RME_CUSTOM = 7,
  VSS_RME_RESTORE_STOP_START = 8,
};
using VSS_RESTOREMETHOD_ENUM = _VSS_RESTOREMETHOD_ENUM;

// VSS_WRE_NEVER is the one value that makes a writer count as not supporting restore events.
// Undefined and the other two count as supporting.
enum _VSS_WRITERRESTORE_ENUM : int32_t {
  VSS_WRE_UNDEFINED = 0,
  VSS_WRE_NEVER = 1,
  VSS_WRE_IF_REPLACE_FAILS = 2,
  VSS_WRE_ALWAYS = 3,
};
using VSS_WRITERRESTORE_ENUM = _VSS_WRITERRESTORE_ENUM;

enum VSS_USAGE_TYPE : int32_t {
  VSS_UT_UNDEFINED = 0,
  VSS_UT_BOOTABLESYSTEMSTATE = 1,
  VSS_UT_SYSTEMSERVICE = 2,
  VSS_UT_USERDATA = 3,
  VSS_UT_OTHER = 4,
};

enum VSS_SOURCE_TYPE : int32_t {
  VSS_ST_UNDEFINED = 0,
  VSS_ST_TRANSACTEDDB = 1,
  VSS_ST_NONTRANSACTEDDB = 2,
  VSS_ST_OTHER = 3,
};

// Properties of one snapshot. The texts belong to the service and are given back with
// VssFreeSnapshotProperties once the caller has copied what it needs.
struct VSS_SNAPSHOT_PROP {
  VSS_ID m_SnapshotId{};
  VSS_ID m_SnapshotSetId{};
  int32_t m_lSnapshotsCount = 0;
  std::string m_pwszSnapshotDeviceObject;
  std::string m_pwszOriginalVolumeName;
  std::string m_pwszOriginatingMachine;
  std::string m_pwszServiceMachine;
  std::string m_pwszExposedName;
  std::string m_pwszExposedPath;
  VSS_ID m_ProviderId{};
  // Holds the attribute bits above as int32_t. The highest defined bit, 0x01000000, fits without
  // touching the sign.
  int32_t m_lSnapshotAttributes = 0;
  // A file time as VSS_TIMESTAMP describes, 100 ns units counted from 1601 in UTC.
  VSS_TIMESTAMP m_tsCreationTimestamp = 0;
  int32_t m_eStatus = 0;
};

// One object of a snapshot enumeration: its type followed by the snapshot's properties.
struct VSS_OBJECT_PROP {
  VSS_OBJECT_TYPE Type = VSS_OBJECT_UNKNOWN;
  // The anonymous struct holds only Snap, so Obj.Snap is the only way to reach the properties.
  struct {
    VSS_SNAPSHOT_PROP Snap;
  } Obj;
};

// What a writer component tells about itself; given back with the component's FreeComponentInfo.
struct VSS_COMPONENTINFO {
  // The three counts tell how many file, database and log descriptors the component's getters are
  // asked for, by index 0 to count - 1. A count of zero asks for none.
  VSS_COMPONENT_TYPE type = VSS_CT_UNDEFINED;
  std::string bstrLogicalPath;
  std::string bstrComponentName;
  std::string bstrCaption;
  bool bNotifyOnBackupComplete = false;
  bool bSelectable = false;
  uint32_t cFileCount = 0;
  uint32_t cDatabases = 0;
  uint32_t cLogFiles = 0;
};
