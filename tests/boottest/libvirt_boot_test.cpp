// pallaston-cli boottest on a real libvirt daemon and QEMU: a domain whose disk boots on its own
// (support/boot_disk.h: syslinux, the test kernel, an initramfs that runs the test guest agent) is
// copied by a job, then its copy is started in a test domain and must answer, leaving the copy as it was.

#include <dirent.h>
#include <libvirt/libvirt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "boottest/png_image.h"
#include "config/u_settings.h"
#include "shadowcopy/service/libvirt_domains.h"
#include "support/boot_disk.h"
#include "support/cli_process.h"
#include "support/files.h"
#include "support/libvirt_guest.h"
#include "support/loop_volume.h"
#include "support/smtp_server.h"
#include "support/test_run.h"

namespace {

// The system daemon's address; every connection in this fixture opens it, so the domain that
// DefineDomain defines is the one that TearDown undefines and TestDomains looks among.
const char* const Uri = "qemu:///system";

// A file's metadata and its full bytes, taken before and after a boot test so that both can be
// compared field by field.
struct TFileState {
  struct stat St {};
  std::string Bytes;
};

// The result of stat is not checked here; the caller asserts that the bytes are not empty, which
// shows the copy was there to read.
TFileState StateOf(const std::string& Path) {
  TFileState state;
  stat(Path.c_str(), &state.St);
  state.Bytes = ReadFile(Path);
  return state;
}

// Names in a folder, without "." and "..", in the order readdir gives. A folder that cannot be
// opened yields an empty list, so a boot test folder that was never made counts as cleared.
std::vector<std::string> Entries(const std::string& Folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(Folder.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

class LibvirtBootTest : public ::testing::Test {
 protected:
  // The job name carries the process id, so test processes sharing the daemon get distinct job and
  // domain names. The state folder is made 0700 and the other folders 0755.
  void SetUp() override {
    std::string why;
    if (!EnsureLibvirtForTests(why)) GTEST_SKIP() << "no test guest here: " << why;
    FJob = "boot" + std::to_string(getpid());
    mkdir(Path("vm").c_str(), 0755);
    mkdir(Path("target").c_str(), 0755);
    mkdir(Path("state").c_str(), 0700);
    FImage = Path("vm/disk.img");
    ASSERT_TRUE(MakeBootableTestDisk(FImage, why)) << why;
  }

  // Undefines only the original domain, and only once DefineDomain has stored its UUID. Test
  // domains and folders are not removed here, because ExpectCleared checks that the program
  // removed them itself.
  void TearDown() override {
    TLibvirtConnection connection;
    std::string error;
    if (!FUuid.empty() && connection.Open(Uri, error)) {
      TLibvirtDomainHandle dom(connection, FUuid);
      if (dom) virDomainUndefine(dom.Handle());
    }
  }

  std::string Path(const std::string& Name) const { return FFolder.Path() + "/" + Name; }
  // The job copies vm/disk.img into target, and the file keeps its name there.
  std::string Copy() const { return Path("target/disk.img"); }

  // The original domain, defined as a host's are and never started: only its copy boots.
  void DefineDomain(const std::string& SecondDisk = "") {
    // The full domain name also appears in the lines the program prints, which the tests match
    // against.
    FName = TestRunPrefix() + FJob;
    // The original has a user-mode network and a VNC screen listening on 127.0.0.1. The kill test
    // checks that neither reaches the test domain that boots the copy.
    std::string xml =
        "<domain type='qemu'><name>" + FName +
        "</name><memory unit='MiB'>160</memory><vcpu>1</vcpu><os><type arch='x86_64' machine='pc'>hvm</type>"
        "<boot dev='hd'/></os><on_reboot>destroy</on_reboot><devices><emulator>/usr/bin/qemu-system-x86_64</emulator>"
        "<disk type='file' device='disk'><driver name='qemu' type='raw'/><source file='" + FImage +
        "'/><target dev='vda' bus='virtio'/></disk>";
    // Only the test for a disk that no job copies passes a second disk, as vdb.
    if (!SecondDisk.empty())
      xml += "<disk type='file' device='disk'><driver name='qemu' type='raw'/><source file='" + SecondDisk +
             "'/><target dev='vdb' bus='virtio'/></disk>";
    xml += "<interface type='user'><model type='virtio'/></interface>"
           "<serial type='pty'><target port='0'/></serial>"
           "<channel type='unix'><target type='virtio' name='org.qemu.guest_agent.0'/></channel>"
           "<graphics type='vnc' autoport='yes' listen='127.0.0.1'/><video><model type='vga'/></video>"
           "<memballoon model='none'/></devices></domain>";
    TLibvirtConnection connection;
    std::string error;
    ASSERT_TRUE(connection.Open(Uri, error)) << error;
    // Defines a persistent domain without starting it. Its UUID is kept so that TearDown can find
    // it again.
    virDomainPtr dom = virDomainDefineXML(connection.Handle(), xml.c_str());
    ASSERT_NE(dom, nullptr) << LibvirtLastError();
    char uuid[VIR_UUID_STRING_BUFLEN] = {};
    virDomainGetUUIDString(dom, uuid);
    FUuid = uuid;
    virDomainFree(dom);
  }

  // The old settings file is removed first, so LoadFromFile starts from defaults rather than from
  // an earlier call. BootTestDays 0 lets only the explicit boottest command test; TimeOut is the
  // limit the damaged-loader test expects to see in seconds.
  void WriteSettings(int BootTestDays = 0, int TimeOut = 240, const TSmtpTestServer* Mail = nullptr) {
    unlink(Path("pallaston.ini").c_str());
    TSettings settings;
    settings.LoadFromFile(Path("pallaston.ini"));
    auto computer = std::make_unique<TDestination>();
    // The destination is this host on loopback, which AllowLocalTarget below permits, so the
    // "copy" is a local file in the target folder.
    computer->SetComputername("loopback");
    computer->SetIPAddress("127.0.0.1");
    const TGUID guid = computer->GUID();
    settings.Computerlist().Add(std::move(computer));
    auto job = std::make_unique<TCopyFile>();
    job->SetDescription(FJob);
    job->SetFilenames({FImage});
    job->SetDestinationPath(Path("target"));
    job->SetDestinationGUID(guid);
    job->SetBootTestDays(BootTestDays);
    settings.CopyFileList().Add(std::move(job));
    TProgramm& program = settings.Programm();
    program.SetTimeOutWOL(3);
    program.SetTimeOutStartUp(0);
    program.SetSnapshotProvider("none");  // the original does not run: its disk is still
    program.SetAllowLocalTarget(true);
    program.SetSnapshotStateDir(Path("state"));
    program.SetWritersDir(Path("writers.d"));
    program.SetIndexDir(Path("index"));
    program.SetBootTestDir(Path("boottest"));
    program.SetBootTestTimeOut(TimeOut);
    program.SetBootTestMaxMemoryMiB(128);
    program.SetSaveLog(true);
    program.SetMetricsFile(Path("pallaston.prom"));
    // Mail goes to the test SMTP server on its port, and the test CA file lets the server's
    // certificate be checked.
    if (Mail) {
      TEMail& mail = settings.EMail();
      mail.SetActive(true);
      mail.SetSMTPServer("localhost");
      mail.SetSMTPPort(Mail->Port());
      mail.SetSMTPCAFile(TTestCertificates::Get().CAFile);
      mail.SetRecipients({"admin@example.test"});
      mail.SetOwnEMail("backup@example.test");
    }
    FSettings = settings.Filename();
    settings.SaveToFile();
  }

  // Each command gets the fixture's settings file first. AfterStart receives the child's pid while
  // it runs; the kill test uses it.
  TCliResult Cli(const std::vector<std::string>& Args, const std::function<void(pid_t)>& AfterStart = nullptr) {
    std::vector<std::string> all = {"--config", Path("pallaston.ini")};
    all.insert(all.end(), Args.begin(), Args.end());
    return RunCli(all, AfterStart, 600);
  }

  // The test domains of this test that the daemon still runs.
  std::vector<std::string> TestDomains() const {
    // Matches by the prefix "pallaston-boottest-" plus this test's job name, so domains from other
    // runs or jobs are ignored. If opening or listing fails, the list is empty.
    std::vector<std::string> names;
    TLibvirtConnection connection;
    std::string error;
    std::vector<TLibvirtDomain> domains;
    if (connection.Open(Uri, error) && connection.ListDomains(domains, error))
      for (const TLibvirtDomain& d : domains)
        if (d.Name.rfind("pallaston-boottest-" + FJob + "-", 0) == 0) names.push_back(d.Name);
    return names;
  }

  // A boot test leaves three traces, and each must be gone: a running test domain, a prefixed
  // folder in BootTestDir, and the record file in the state folder. A nonzero lstat means the
  // record is absent.
  void ExpectCleared() {
    EXPECT_EQ(TestDomains(), std::vector<std::string>{}) << "a test domain is left";
    EXPECT_EQ(TestFolders(), std::vector<std::string>{}) << "a test folder is left";
    struct stat st {};
    EXPECT_NE(lstat(Path("state/boottest.record").c_str(), &st), 0) << "the record is left";
  }

  // The test folders in BootTestDir (which also keeps the marks of the jobs' last tests).
  std::vector<std::string> TestFolders() const {
    // Only entries with the test folder prefix count; the jobs' marks kept beside them do not.
    std::vector<std::string> found;
    for (const std::string& name : Entries(Path("boottest")))
      if (name.rfind("pallaston-boottest-", 0) == 0) found.push_back(name);
    return found;
  }

  // Screenshots are PNG files directly in the temp folder. The size check keeps the suffix
  // comparison in range and skips a name that is only ".png".
  std::vector<std::string> Screenshots() const {
    std::vector<std::string> found;
    for (const std::string& name : Entries(FFolder.Path()))
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) found.push_back(Path(name));
    return found;
  }

  TTempFolder FFolder;
  std::string FJob, FImage, FName, FUuid, FSettings;
};

// A plain run makes the copy, then the boottest command boots it by the job's description.
TEST_F(LibvirtBootTest, ACopyBootsAndAnswersAndStaysUntouched) {
  ASSERT_NO_FATAL_FAILURE(DefineDomain());
  WriteSettings();
  TCliResult copy = Cli({"run"});
  ASSERT_EQ(copy.Status, 0) << copy.Out << copy.Err;
  // Read once now, so that the test's reads do not count against the atime below.
  const TFileState before = StateOf(Copy());
  ASSERT_FALSE(before.Bytes.empty());

  TCliResult test = Cli({"boottest", FJob});
  EXPECT_EQ(test.Status, 0) << test.Out << test.Err;
  EXPECT_NE(test.Out.find("Boot test of job \"" + FJob + "\" (domain " + FName + "): ok after "), std::string::npos)
      << test.Out << test.Err;
  const std::vector<std::string> shots = Screenshots();
  // Exactly one screenshot: the run made none, and the boot test made one.
  ASSERT_EQ(shots.size(), 1u) << test.Out;
  EXPECT_NE(test.Out.find("Screenshot: " + shots[0]), std::string::npos) << test.Out;
  const std::string png = ReadFile(shots[0]);
  EXPECT_TRUE(LooksLikePng(png));
  EXPECT_GT(png.size(), 1000u) << "a screen, not an empty picture";

  const TFileState after = StateOf(Copy());
  EXPECT_TRUE(after.Bytes == before.Bytes) << "the copy's bytes changed";
  EXPECT_EQ(after.St.st_uid, before.St.st_uid);
  EXPECT_EQ(after.St.st_gid, before.St.st_gid);
  EXPECT_EQ(after.St.st_mode, before.St.st_mode);
  // A file replaced by a fresh one would have a new inode, even if its bytes, owner and mode
  // matched.
  EXPECT_EQ(after.St.st_ino, before.St.st_ino);
  // Modification and change times are compared to the nanosecond, so even a metadata-only write to
  // the copy fails the test.
  for (const auto& [name, a, b] : {std::tuple{"modified", after.St.st_mtim, before.St.st_mtim},
                                   std::tuple{"changed", after.St.st_ctim, before.St.st_ctim}}) {
    EXPECT_EQ(a.tv_sec, b.tv_sec) << name;
    EXPECT_EQ(a.tv_nsec, b.tv_nsec) << name;
  }
  ExpectCleared();
}

TEST_F(LibvirtBootTest, ADamagedBootLoaderGetsNoAnswerAndIsCleared) {
  // The loader is damaged before the run, so the copy carries the damage. With a 15 s limit,
  // nothing answers, the command ends with status 1, and the traces must still be gone.
  ASSERT_TRUE(DamageBootLoader(FImage));
  ASSERT_NO_FATAL_FAILURE(DefineDomain());
  WriteSettings(0, 15);
  TCliResult copy = Cli({"run"});
  ASSERT_EQ(copy.Status, 0) << copy.Out << copy.Err;
  TCliResult test = Cli({"boottest", FJob});
  EXPECT_EQ(test.Status, 1) << test.Out << test.Err;
  EXPECT_NE(test.Out.find("): no answer (copies of "), std::string::npos) << test.Out;
  EXPECT_NE(test.Out.find("): nothing answered within 15 s"), std::string::npos) << test.Out;
  ExpectCleared();
}

TEST_F(LibvirtBootTest, ADiskThatNoJobCopiesMakesItNotPossible) {
  const std::string other = Path("vm/data.img");
  // A 16 MiB second disk made by truncate; the job copies only disk.img, so vdb has no copy and
  // the test is refused.
  ASSERT_EQ(RunQuiet({"truncate", "-s", "16M", other}), 0);
  ASSERT_NO_FATAL_FAILURE(DefineDomain(other));
  WriteSettings();
  TCliResult copy = Cli({"run"});
  ASSERT_EQ(copy.Status, 0) << copy.Out << copy.Err;
  TCliResult test = Cli({"boottest", FJob});
  EXPECT_EQ(test.Status, 1) << test.Out << test.Err;
  EXPECT_NE(test.Out.find(": not possible (copies of "), std::string::npos) << test.Out;
  EXPECT_NE(test.Out.find("): disk vdb \"" + other + "\" of domain " + FName + " is copied by no job\n"),
            std::string::npos)
      << test.Out;
  ExpectCleared();
}

// A kill leaves the folder (the domain goes with the connection that started it); the next start clears it.
TEST_F(LibvirtBootTest, AKilledBootTestIsClearedByTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(DefineDomain());
  WriteSettings();
  TCliResult copy = Cli({"run"});
  ASSERT_EQ(copy.Status, 0) << copy.Out << copy.Err;
  bool seen = false;
  std::string xml;
  TCliResult killed = Cli({"boottest", FJob}, [&](pid_t Pid) {
    // Polls every 100 ms, at most 1200 times, so it gives up after about 120 s. `seen` records
    // whether a test domain appeared.
    for (int i = 0; i < 1200 && !seen; ++i) {
      seen = !TestDomains().empty();
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The test domain as it runs, seen by the daemon.
    TLibvirtConnection connection;
    std::string error;
    if (seen && connection.Open(Uri, error)) {
      // The running test domain's XML, as the daemon reports it, is taken before the kill so that
      // it can be checked afterwards.
      virDomainPtr dom = virDomainLookupByName(connection.Handle(), TestDomains().front().c_str());
      if (char* text = dom ? virDomainGetXMLDesc(dom, 0) : nullptr) {
        xml = text;
        free(text);
      }
      if (dom) virDomainFree(dom);
    }
    kill(Pid, SIGKILL);
  });
  ASSERT_TRUE(seen) << killed.Out << killed.Err;
  // A process ended by a signal is reported as 128 plus the signal number, so SIGKILL gives 137.
  ASSERT_EQ(killed.Status, 128 + SIGKILL);
  EXPECT_EQ(xml.find("<interface"), std::string::npos) << "no network: " << xml;
  // The test domain must use the copy, not the original's image, and must have neither a network
  // interface nor a listening screen.
  EXPECT_NE(xml.find("<source file='" + Copy() + "'"), std::string::npos) << "the copy as backing file: " << xml;
  EXPECT_EQ(xml.find(FImage), std::string::npos) << "the original's disk: " << xml;
  EXPECT_EQ(xml.find("listen='127.0.0.1'"), std::string::npos) << "a listening screen: " << xml;
  // After the kill, the folder and the record are still there; the next run must find and remove
  // both.
  EXPECT_EQ(TestFolders().size(), 1u) << "the killed test's folder";
  struct stat st {};
  EXPECT_EQ(lstat(Path("state/boottest.record").c_str(), &st), 0) << "and its record";

  TCliResult next = Cli({"run"});
  EXPECT_EQ(next.Status, 0) << next.Out << next.Err;
  EXPECT_NE((next.Out + next.Err).find("that a killed run left was removed with its folder"), std::string::npos)
      << next.Out << next.Err;
  ExpectCleared();
}

// BootTestDays=1: the night's run tests the copies it made and mails the result with the guest's screen;
// the next run, within the day, tests nothing and keeps the last test's figures.
TEST_F(LibvirtBootTest, ANightWithBootTestDaysMailsTheResultWithTheScreen) {
  // The SMTP server speaks implicit TLS with the test certificates that WriteSettings gives the
  // program as its CA file.
  TSmtpServerOptions options;
  options.Tls = "implicit";
  options.CertFile = TTestCertificates::Get().ServerCert;
  options.KeyFile = TTestCertificates::Get().ServerKey;
  TSmtpTestServer server(options);
  ASSERT_NO_FATAL_FAILURE(DefineDomain());
  // BootTestDays 1 makes the run itself test the copies it made, with the default 240 s limit, and
  // mail the result to this server.
  WriteSettings(1, 240, &server);
  TCliResult night = Cli({"run", "--json", Path("night.json")});
  EXPECT_EQ(night.Status, 0) << night.Out << night.Err;
  EXPECT_NE(night.Out.find("Boot test of job \"" + FJob + "\" (domain " + FName + "): ok after "), std::string::npos)
      << night.Out << night.Err;
  const std::vector<std::string> shots = Screenshots();
  ASSERT_EQ(shots.size(), 1u) << night.Out;
  const std::string json = ReadFile(Path("night.json"));
  // The JSON report carries the result, the warning flag and the domain name, plus the path of the
  // screenshot that Screenshots found.
  EXPECT_NE(json.find("\"boot_test\": {\"result\": \"ok\", \"warning\": false, \"domain\": \"" + FName + "\""),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"screenshot\": \"" + shots[0] + "\""), std::string::npos) << json;
  const std::string metrics = ReadFile(Path("pallaston.prom"));
  // The metrics file records success as 1 and the test's duration in seconds under the job's
  // label.
  EXPECT_NE(metrics.find("pallaston_job_boot_test_success{job=\"" + FJob + "\"} 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("pallaston_job_boot_test_seconds{job=\"" + FJob + "\"} "), std::string::npos) << metrics;
  ExpectCleared();

  // The mail as a mail program reads it: Python's email module finds the HTML, the picture by its
  // Content-ID, and the picture is the screenshot kept beside the log.
  const std::vector<TReceivedMail> mails = server.Mails();
  ASSERT_EQ(mails.size(), 1u);
  WriteFile(Path("mail.eml"), mails[0].Data);
  // The script takes the mail file, the screenshot and a phrase as its arguments. Any failed
  // assert gives a nonzero status, so RunQuiet returns 0 only if every check passes.
  const std::string script =
      "import email, email.policy, sys\n"
      "m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)\n"
      "assert m.get_content_type() == 'multipart/related', m.get_content_type()\n"
      "parts = list(m.iter_parts())\n"
      "html = parts[0].get_content()\n"
      "assert parts[0].get_content_type() == 'text/html'\n"
      "images = [p for p in parts[1:] if p.get_content_type() == 'image/png']\n"
      "assert len(images) == 1, [p.get_content_type() for p in parts]\n"
      "cid = images[0]['Content-ID'].strip('<>')\n"
      "assert 'cid:' + cid in html, html\n"
      "assert 'Boot-Test' in html and sys.argv[3] in html, html\n"
      "assert images[0].get_content() == open(sys.argv[2], 'rb').read()\n"
      "print('mail ok')\n";
  WriteFile(Path("check_mail.py"), script);
  EXPECT_EQ(RunQuiet({"python3", Path("check_mail.py"), Path("mail.eml"), shots[0], "ok after"}), 0)
      << mails[0].Data.substr(0, 2000);

  // A second run on the same day is not due to test again: the JSON has boot_test null and no test
  // line is printed.
  TCliResult next = Cli({"run", "--json", Path("next.json")});
  EXPECT_EQ(next.Status, 0) << next.Out << next.Err;
  EXPECT_EQ(next.Out.find("Boot test of job"), std::string::npos) << "not due again within the day: " << next.Out;
  EXPECT_NE(ReadFile(Path("next.json")).find("\"boot_test\": null"), std::string::npos);
  // The metrics file still shows the earlier success, because a run that does not test keeps the
  // last figures.
  EXPECT_NE(ReadFile(Path("pallaston.prom")).find("pallaston_job_boot_test_success{job=\"" + FJob + "\"} 1\n"),
            std::string::npos)
      << "the last test's figure stays";
}

}  // namespace
