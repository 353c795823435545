// Feeds arbitrary bytes to the settings loader as a settings file: it may refuse them with its
// documented errors, but must never crash, hang or run out of memory.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "config/inifile.h"
#include "config/u_settings.h"

namespace {

// A folder of its own for the whole run, removed at exit (kept in a plain array, which outlives the
// exit handlers).
char gFolder[4096];

const char* TempFolder() {
  if (!gFolder[0]) {
    // Saves sync to disk; on tmpfs that costs nothing, so the fuzzer runs many more inputs.
    const char* tmp = getenv("TMPDIR");
    const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (tmp && *tmp ? tmp : "/tmp");
    const std::string templ = base + "/fuzz_settings.XXXXXX";
    if (templ.size() >= sizeof gFolder) abort();
    templ.copy(gFolder, templ.size());
    if (!mkdtemp(gFolder)) abort();
    atexit([] { rmdir(gFolder); });
  }
  return gFolder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string file = std::string(TempFolder()) + "/settings.ini";
  if (FILE* f = fopen(file.c_str(), "wb")) {
    fwrite(Data, 1, Size, f);
    fclose(f);
  } else {
    abort();
  }

  {
    TIniFile ini(file);
    (void)ini.ReadString("EMail", "OwnName", "");
    (void)ini.ReadInteger("Program", "CopyBufferSize", 8192);
    (void)ini.ReadSections();
    (void)ini.Text();
  }

  TSettings settings;
  settings.SetOnShowMessage([](const std::string&) {});
  try {
    settings.LoadFromFile(file);
  } catch (const EConvertError&) {
  } catch (const ESettingsError&) {
  } catch (const EIniFileException&) {
  }
  // Whatever loaded must save and load again. (The mail part is left out: every save enciphers the
  // password anew, which would take most of the fuzzer's time.)
  try {
    {
      TIniFile ini(file);
      settings.Computerlist().SaveToIni(&ini);
      settings.CopyFileList().SaveToIni(&ini);
      settings.Programm().SaveToIni(&ini);
      ini.UpdateFile();
    }
    TIniFile ini(file);
    TDestinationList computers;
    TCopyFileList jobs;
    TProgramm programm;
    computers.LoadFromIni(&ini);
    jobs.LoadFromIni(&ini);
    programm.LoadFromIni(&ini);
    if (computers.Count() != settings.Computerlist().Count() || jobs.Count() != settings.CopyFileList().Count())
      abort();
    for (int i = 0; i < computers.Count(); ++i) {
      const TDestination &a = *computers[i], &b = *settings.Computerlist()[i];
      if (a.Computername() != b.Computername() || a.GUID() != b.GUID() || a.IPAddress() != b.IPAddress() ||
          a.MACAddress() != b.MACAddress() || a.BCAddress() != b.BCAddress() || a.WOLPort() != b.WOLPort())
        abort();
    }
    for (int i = 0; i < jobs.Count(); ++i) {
      const TCopyFile &a = *jobs[i], &b = *settings.CopyFileList()[i];
      if (a.Filenames() != b.Filenames() || a.Description() != b.Description() ||
          a.DestinationGUID() != b.DestinationGUID() || a.DestinationPath() != b.DestinationPath() ||
          a.WOL() != b.WOL() || a.CreateShutdownFile() != b.CreateShutdownFile() ||
          a.ShutdownDestination() != b.ShutdownDestination() || a.GUID() != b.GUID())
        abort();
    }
    const TProgramm &p = programm, &q = settings.Programm();
    if (p.ShutdownCommand() != q.ShutdownCommand() || p.CopyBufferSize() != q.CopyBufferSize() ||
        p.LastOpenDirectory() != q.LastOpenDirectory() || p.TimeOutWOL() != q.TimeOutWOL() ||
        p.TimeOutStartUp() != q.TimeOutStartUp() || p.GWSource() != q.GWSource() ||
        p.GWDestination() != q.GWDestination() || p.Language() != q.Language() || p.SaveLog() != q.SaveLog() ||
        p.SnapshotProvider() != q.SnapshotProvider() || p.WritersDir() != q.WritersDir() ||
        p.SnapshotStateDir() != q.SnapshotStateDir() || p.KeepLogs() != q.KeepLogs() ||
        p.MetricsFile() != q.MetricsFile() || p.LibvirtURI() != q.LibvirtURI())
      abort();
  } catch (const EIniFileException&) {
  }
  unlink(file.c_str());
  return 0;
}
