// The test domain's definition made from an original's as libvirt writes it: nothing of the original's
// that reaches the host or the network is left, every disk is an overlay on its copy, and the copy is
// never handed to a security driver that would relabel it.

#include <gtest/gtest.h>

#include "boottest/domain_xml.h"
#include "boottest/test_domain_definition.h"

namespace {

// Tests BootTestDomainXml, which rewrites a libvirt domain XML according to a TBootTestDefinition,
// and ReadOriginalDomain, which reports what an original domain contains. Original is the input
// for every test: it holds every kind of device that must be dropped or rewritten, two file disks
// and a CD-ROM, a NUMA cell and a dynamic seclabel. Definition supplies the new name, UUID, memory
// cap, overlay and copy per disk, NVRAM and console files and the security models. Results are
// checked by plain string search and through FindXmlElements, FindXmlElement and XmlAttribute.
const char* const Original = R"(<domain type='kvm'>
  <name>web01</name>
  <uuid>6f2b1c52-0000-4000-8000-000000000001</uuid>
  <title>Web server</title>
  <memory unit='KiB'>8388608</memory>
  <currentMemory unit='KiB'>8388608</currentMemory>
  <vcpu placement='static'>2</vcpu>
  <os>
    <type arch='x86_64' machine='pc-q35-7.2'>hvm</type>
    <loader readonly='yes' type='pflash'>/usr/share/OVMF/OVMF_CODE_4M.fd</loader>
    <nvram template='/usr/share/OVMF/OVMF_VARS_4M.fd'>/var/lib/libvirt/qemu/nvram/web01_VARS.fd</nvram>
  </os>
  <cpu mode='host-passthrough'>
    <numa><cell id='0' cpus='0-1' memory='8388608' unit='KiB'/></numa>
  </cpu>
  <devices>
    <emulator>/usr/bin/qemu-system-x86_64</emulator>
    <disk type='file' device='disk'>
      <driver name='qemu' type='qcow2'/>
      <source file='/var/lib/libvirt/images/web01.qcow2'/>
      <backingStore type='file'><format type='qcow2'/><source file='/var/lib/libvirt/images/base.qcow2'/><backingStore/></backingStore>
      <target dev='vda' bus='virtio'/>
      <boot order='1'/>
      <address type='pci' domain='0x0000' bus='0x04' slot='0x00' function='0x0'/>
    </disk>
    <disk type='file' device='disk'>
      <driver name='qemu' type='raw'/>
      <source file='/srv/data/web01-data.img'/>
      <target dev='vdb' bus='virtio'/>
    </disk>
    <disk type='file' device='cdrom'>
      <driver name='qemu' type='raw'/>
      <source file='/srv/iso/debian.iso'/>
      <target dev='sda' bus='sata'/>
      <readonly/>
    </disk>
    <interface type='bridge'>
      <mac address='52:54:00:12:34:56'/>
      <source bridge='br0'/>
      <model type='virtio'/>
    </interface>
    <hostdev mode='subsystem' type='usb' managed='yes'><source><vendor id='0x1234'/><product id='0x5678'/></source></hostdev>
    <filesystem type='mount' accessmode='passthrough'><source dir='/srv/share'/><target dir='share'/></filesystem>
    <serial type='file'><source path='/var/log/web01-console.log'/><target port='0'/></serial>
    <console type='file'><source path='/var/log/web01-console.log'/><target type='serial' port='0'/></console>
    <channel type='unix'>
      <source mode='bind' path='/var/lib/libvirt/qemu/channel/target/web01.agent'/>
      <target type='virtio' name='org.qemu.guest_agent.0'/>
    </channel>
    <input type='tablet' bus='usb'/>
    <input type='evdev'><source dev='/dev/input/event3'/></input>
    <graphics type='spice' port='5901' autoport='no' passwd='secret'><listen type='address' address='0.0.0.0'/></graphics>
    <video><model type='qxl'/></video>
    <tpm model='tpm-crb'><backend type='passthrough'><device path='/dev/tpm0'/></backend></tpm>
    <memballoon model='virtio'/>
  </devices>
  <seclabel type='dynamic' model='apparmor' relabel='yes'/>
</domain>
)";

// Each Disks entry gives target, overlay, copy and format in the order that the case table of the
// disk test reads back. The second copy path has an apostrophe, an ampersand and angle brackets,
// so the writer has to escape them and the reader has to unescape them.
TBootTestDefinition Definition() {
  TBootTestDefinition d;
  d.Name = "pallaston-boottest-web-2026-12-13_021500";
  d.Uuid = "0e0e0e0e-1111-4222-8333-444444444444";
  // 4096 MiB is 4194304 KiB, half of the original's 8388608 KiB, so the cap applies in the default
  // definition.
  d.MemoryCapMiB = 4096;
  d.Disks = {{"vda", "/var/lib/pallaston/boottest/t/vda.qcow2", "/mnt/backup/web/web01.qcow2", "qcow2"},
             {"vdb", "/var/lib/pallaston/boottest/t/vdb.qcow2", "/mnt/backup/web/it's & <new>.img", "raw"}};
  d.Nvram = "/var/lib/pallaston/boottest/t/VARS.fd";
  d.Console = "/var/lib/pallaston/boottest/t/console.log";
  // Both models named here are expected back as domain seclabels: apparmor with type none, dac as
  // a static root label with relabel off.
  d.SecurityModels = {"apparmor", "dac"};
  return d;
}

// Returns how many elements of that name FindXmlElements finds in Xml, so 0 means the element was
// dropped.
int Count(const std::string& Xml, const std::string& Name) {
  return static_cast<int>(FindXmlElements(Xml, Name).size());
}

TEST(TestDomainDefinition, KeepsTheMachineButNothingThatReachesOut) {
  std::string xml, error;
  ASSERT_TRUE(BootTestDomainXml(Original, Definition(), xml, error)) << error;
  // These element kinds must disappear entirely; the checks that follow look for identifying
  // strings of the devices that are kept in rewritten form or dropped, such as the evdev device
  // path and the original serial log path.
  for (const char* gone : {"interface", "hostdev", "filesystem", "tpm", "title"}) EXPECT_EQ(Count(xml, gone), 0) << gone;
  EXPECT_EQ(xml.find("/dev/input/event3"), std::string::npos) << "a host input device";
  EXPECT_EQ(xml.find("web01.agent"), std::string::npos) << "the original's agent socket";
  EXPECT_EQ(xml.find("/var/log/web01-console.log"), std::string::npos) << "the original's console file";
  EXPECT_EQ(xml.find("secret"), std::string::npos) << "the original's display password";
  EXPECT_EQ(xml.find("5901"), std::string::npos) << "the original's display port";
  EXPECT_EQ(xml.find("/srv/iso/debian.iso"), std::string::npos) << "a host file in the CD drive";
  EXPECT_NE(xml.find("<name>pallaston-boottest-web-2026-12-13_021500</name>"), std::string::npos);
  EXPECT_NE(xml.find("<uuid>0e0e0e0e-1111-4222-8333-444444444444</uuid>"), std::string::npos);
  EXPECT_EQ(xml.find("6f2b1c52"), std::string::npos);
  // With the cap, 4096 × 1024 = 4194304 KiB must appear in both memory and currentMemory,
  // replacing 8388608.
  EXPECT_NE(xml.find("<memory unit='KiB'>4194304</memory>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<currentMemory unit='KiB'>4194304</currentMemory>"), std::string::npos);
  // The original cell declares 8388608 KiB, more than the capped 4194304 KiB, so the whole numa
  // element has to go.
  EXPECT_EQ(Count(xml, "numa"), 0) << "cells adding up to more than the cap";
  EXPECT_NE(xml.find("<vcpu placement='static'>2</vcpu>"), std::string::npos);
  // The NVRAM file comes from the definition, while the loader path of the original stays so that
  // the same firmware boots.
  EXPECT_NE(xml.find(">/var/lib/pallaston/boottest/t/VARS.fd</nvram>"), std::string::npos);
  EXPECT_NE(xml.find("/usr/share/OVMF/OVMF_CODE_4M.fd"), std::string::npos) << "the same firmware";
  // Kept: the agent (by name, on a socket libvirt picks), a serial console into the test's folder,
  // the screen without a listener.
  EXPECT_NE(xml.find("name='org.qemu.guest_agent.0'"), std::string::npos);
  EXPECT_NE(xml.find("<source path='/var/lib/pallaston/boottest/t/console.log'/>"), std::string::npos);
  // The display becomes VNC with a listen of type none, and exactly one graphics and one video
  // element remain.
  EXPECT_NE(xml.find("<graphics type='vnc'><listen type='none'/></graphics>"), std::string::npos);
  EXPECT_EQ(Count(xml, "video"), 1);
  EXPECT_EQ(Count(xml, "graphics"), 1);
  // No security driver relabels anything; QEMU reads the copies with root's rights.
  EXPECT_NE(xml.find("<seclabel type='static' model='dac' relabel='no'><label>+0:+0</label></seclabel>"),
            std::string::npos);
  EXPECT_NE(xml.find("<seclabel type='none' model='apparmor'/>"), std::string::npos);
  // No dynamic label may remain anywhere, including the original's apparmor one.
  EXPECT_EQ(xml.find("type='dynamic'"), std::string::npos);
}

TEST(TestDomainDefinition, EveryDiskIsAnOverlayOnItsCopyInItsOwnPlace) {
  std::string xml, error;
  ASSERT_TRUE(BootTestDomainXml(Original, Definition(), xml, error)) << error;
  // The two file disks and the CD-ROM keep the original's order, so indexes 0 and 1 line up with
  // the cases table and 2 is the CD-ROM.
  const std::vector<TXmlElement> disks = FindXmlElements(xml, "disk");
  ASSERT_EQ(disks.size(), 3u);
  const struct {
    const char* Target;
    const char* Overlay;
    const char* Copy;
    const char* Format;
  } cases[] = {
      {"vda", "/var/lib/pallaston/boottest/t/vda.qcow2", "/mnt/backup/web/web01.qcow2", "qcow2"},
      {"vdb", "/var/lib/pallaston/boottest/t/vdb.qcow2", "/mnt/backup/web/it's & <new>.img", "raw"},
  };
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i].Target);
    // Begin and End are offsets into xml, so the substring keeps the searches below inside one
    // disk element.
    const std::string disk = xml.substr(disks[i].Begin, disks[i].End - disks[i].Begin);
    TXmlElement source, backing, format, target, driver;
    ASSERT_TRUE(FindXmlElement(disk, "source", 0, disk.size(), source));
    EXPECT_EQ(XmlAttribute(source.StartTag, "file"), cases[i].Overlay);
    ASSERT_TRUE(FindXmlElement(disk, "driver", 0, disk.size(), driver));
    EXPECT_EQ(XmlAttribute(driver.StartTag, "type"), "qcow2");
    ASSERT_TRUE(FindXmlElement(disk, "backingStore", 0, disk.size(), backing));
    // This search is limited to the backingStore's range, so it finds the copy's source rather
    // than the overlay's source found above.
    ASSERT_TRUE(FindXmlElement(disk, "source", backing.Begin, backing.End, source));
    EXPECT_EQ(XmlAttribute(source.StartTag, "file"), cases[i].Copy) << "escaped and read back";
    ASSERT_TRUE(FindXmlElement(disk, "format", backing.Begin, backing.End, format));
    EXPECT_EQ(XmlAttribute(format.StartTag, "type"), cases[i].Format);
    // The original's own backing chain is not the copy's: the copy stands alone.
    EXPECT_EQ(disk.find("base.qcow2"), std::string::npos);
    // No seclabel is set on the disk, so the domain-level relabel='no' governs the overlay and the
    // copy.
    EXPECT_EQ(static_cast<int>(FindXmlElements(disk, "seclabel").size()), 0) << "the domain's relabel='no' holds";
    ASSERT_TRUE(FindXmlElement(disk, "target", 0, disk.size(), target));
    EXPECT_EQ(XmlAttribute(target.StartTag, "dev"), cases[i].Target);
    EXPECT_EQ(disk.find("<readonly/>"), std::string::npos) << "the guest writes into its overlay";
  }
  // The first disk keeps its boot order and its PCI address (bus 0x04) from the original.
  const std::string first = xml.substr(disks[0].Begin, disks[0].End - disks[0].Begin);
  EXPECT_NE(first.find("<boot order='1'/>"), std::string::npos) << "boots from the same disk";
  EXPECT_NE(first.find("bus='0x04'"), std::string::npos) << "at the same address";
  const std::string cdrom = xml.substr(disks[2].Begin, disks[2].End - disks[2].Begin);
  // The CD-ROM keeps its target sda but loses its source, so no host ISO reaches the guest.
  EXPECT_EQ(Count(cdrom, "source"), 0) << "an empty drive";
  EXPECT_NE(cdrom.find("dev='sda'"), std::string::npos);
}

TEST(TestDomainDefinition, ADiskWithoutCopyOrOfNoFileIsNotPossible) {
  TBootTestDefinition definition = Definition();
  // Removing vdb's entry leaves a file disk of the original without a copy, which must fail with
  // that disk named.
  definition.Disks.pop_back();
  std::string xml, error;
  EXPECT_FALSE(BootTestDomainXml(Original, definition, xml, error));
  EXPECT_EQ(error, "disk vdb has no copy");

  std::string block = Original;
  const std::string file = "<disk type='file' device='disk'>\n      <driver name='qemu' type='raw'/>";
  // The first match is vdb, because vda's driver is qcow2 and only vdb's is raw followed by this
  // text, so only vdb turns into a block disk.
  block.replace(block.find(file), file.size(), "<disk type='block' device='disk'>\n      <driver name='qemu' type='raw'/>");
  TOriginalDomain original;
  // ReadOriginalDomain refuses the block disk on its own, before any definition is involved.
  EXPECT_FALSE(ReadOriginalDomain(block, original, error));
  EXPECT_EQ(error, "disk vdb is no file (type block) and has no copy");

  ASSERT_TRUE(ReadOriginalDomain(Original, original, error)) << error;
  // Only the two file disks of device disk are listed; the CD-ROM is not among them.
  EXPECT_EQ(original.FileDisks, (std::vector<std::string>{"vda", "vdb"}));
  EXPECT_EQ(original.Nvram, "/var/lib/libvirt/qemu/nvram/web01_VARS.fd");
  // Both flags are true because the original has the guest agent channel and a serial element.
  EXPECT_TRUE(original.Agent);
  EXPECT_TRUE(original.Serial);
}

TEST(TestDomainDefinition, MemoryBelowTheCapStays) {
  TBootTestDefinition definition = Definition();
  // 16384 MiB is 16777216 KiB, above the original's 8388608 KiB, so memory and the NUMA cell stay
  // as they were.
  definition.MemoryCapMiB = 16384;
  std::string xml, error;
  ASSERT_TRUE(BootTestDomainXml(Original, definition, xml, error)) << error;
  EXPECT_NE(xml.find("<memory unit='KiB'>8388608</memory>"), std::string::npos);
  EXPECT_EQ(Count(xml, "numa"), 1) << "uncapped cells still add up";
}

}  // namespace
