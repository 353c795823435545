#include "boottest/test_domain_definition.h"

#include <algorithm>
#include <cstdlib>

#include "boottest/domain_xml.h"

namespace {

const char* const AgentChannelName = "org.qemu.guest_agent.0";

// Devices that reach the host or the network, or belong to the original alone (its leases, its vsock
// number, its TPM state): the test domain has none of them.
const char* const DroppedDevices[] = {"interface", "hostdev", "redirdev", "smartcard", "filesystem", "tpm",
                                      "shmem",     "lease",   "vsock",    "parallel",   "serial",     "console",
                                      "channel",   "graphics", "redirfilter"};

bool IsFileDisk(const std::string& Device) { return Device == "disk" || Device == "lun"; }

std::string Target(const std::string& Xml, const TXmlElement& Disk) {
  TXmlElement target;
  return FindXmlElement(Xml, "target", Disk.Begin, Disk.End, target) ? XmlAttribute(target.StartTag, "dev") : "";
}

// The element's text when there is one, else "".
std::string ElementText(const std::string& Xml, const std::string& Name, size_t From, size_t Before) {
  TXmlElement e;
  return FindXmlElement(Xml, Name, From, Before, e) ? XmlInnerText(Xml, e) : "";
}

bool DevicesRange(const std::string& Xml, TXmlElement& Devices) { return FindXmlElement(Xml, "devices", 0, Xml.size(), Devices); }

// The parts of an original disk element that say where it sits in the machine, kept as they are.
std::string PlacementOf(const std::string& Xml, const TXmlElement& Disk) {
  std::string kept;
  for (const char* name : {"target", "boot", "address", "alias", "serial", "wwn", "geometry", "blockio"}) {
    TXmlElement e;
    if (FindXmlElement(Xml, name, Disk.Begin, Disk.End, e)) kept += Xml.substr(e.Begin, e.End - e.Begin);
  }
  return kept;
}

std::string OverlayDisk(const std::string& Xml, const TXmlElement& Disk, const TBootTestDisk& Test) {
  // A LUN passes SCSI commands to a host device; over a file it can only be a plain disk.
  const std::string device = XmlAttribute(Disk.StartTag, "device") == "lun" ? "disk" : XmlAttribute(Disk.StartTag, "device");
  // Neither file gets a label of its own: the domain's relabel='no' leaves both, above all the copy, as
  // they are (libvirt refuses a per-disk label without relabelling at the domain level).
  return "<disk type='file' device='" + device + "'><driver name='qemu' type='qcow2' cache='unsafe'/><source file='" +
         XmlEscaped(Test.Overlay) + "'/><backingStore type='file'><format type='" +
         XmlEscaped(Test.CopyFormat) + "'/><source file='" + XmlEscaped(Test.Copy) +
         "'/><backingStore/></backingStore>" + PlacementOf(Xml, Disk) + "</disk>";
}

}  // namespace

bool ReadOriginalDomain(const std::string& Xml, TOriginalDomain& Original, std::string& Error) {
  Original = {};
  TXmlElement devices;
  if (!DevicesRange(Xml, devices)) {
    Error = "the domain's definition has no devices";
    return false;
  }
  for (const TXmlElement& disk : FindXmlElements(Xml, "disk", devices.Begin, devices.End)) {
    if (!IsFileDisk(XmlAttribute(disk.StartTag, "device"))) continue;
    const std::string target = Target(Xml, disk);
    if (XmlAttribute(disk.StartTag, "type") != "file") {
      Error = "disk " + target + " is no file (type " + XmlAttribute(disk.StartTag, "type") + ") and has no copy";
      return false;
    }
    Original.FileDisks.push_back(target);
  }
  TXmlElement os;
  if (FindXmlElement(Xml, "os", 0, Xml.size(), os)) Original.Nvram = ElementText(Xml, "nvram", os.Begin, os.End);
  for (const TXmlElement& channel : FindXmlElements(Xml, "channel", devices.Begin, devices.End)) {
    TXmlElement target;
    if (FindXmlElement(Xml, "target", channel.Begin, channel.End, target) &&
        XmlAttribute(target.StartTag, "name") == AgentChannelName)
      Original.Agent = true;
  }
  Original.Serial = !FindXmlElements(Xml, "serial", devices.Begin, devices.End).empty() ||
                    !FindXmlElements(Xml, "console", devices.Begin, devices.End).empty();
  return true;
}

bool BootTestDomainXml(const std::string& Original, const TBootTestDefinition& Definition, std::string& Xml,
                       std::string& Error) {
  TOriginalDomain original;
  if (!ReadOriginalDomain(Original, original, Error)) return false;
  Xml = Original;
  ReplaceXmlElements(Xml, "name", "<name>" + XmlEscaped(Definition.Name) + "</name>", 0, Xml.size());
  ReplaceXmlElements(Xml, "uuid", "<uuid>" + XmlEscaped(Definition.Uuid) + "</uuid>", 0, Xml.size());
  for (const char* name : {"title", "description", "metadata", "maxMemory", "seclabel", "genid"})
    ReplaceXmlElements(Xml, name, "", 0, Xml.size());

  // libvirt writes memory in KiB; the cap holds the test back from taking a host's memory away.
  const int64_t capKiB = Definition.MemoryCapMiB * 1024;
  bool capped = false;
  for (const char* name : {"memory", "currentMemory"}) {
    TXmlElement memory;
    if (!FindXmlElement(Xml, name, 0, Xml.size(), memory)) continue;
    TXmlElement devices;
    if (DevicesRange(Xml, devices) && memory.Begin > devices.Begin) continue;  // a memory device, not the size
    const int64_t kib = std::strtoll(XmlInnerText(Xml, memory).c_str(), nullptr, 10);
    if (kib > capKiB) {
      Xml.replace(memory.Begin, memory.End - memory.Begin,
                  std::string("<") + name + " unit='KiB'>" + std::to_string(capKiB) + "</" + name + ">");
      capped = true;
    }
  }
  if (capped) ReplaceXmlElements(Xml, "numa", "", 0, Xml.size());  // its cells would add up to more

  TXmlElement os;
  if (FindXmlElement(Xml, "os", 0, Xml.size(), os)) {
    TXmlElement nvram;
    if (FindXmlElement(Xml, "nvram", os.Begin, os.End, nvram)) {
      const std::string start = nvram.Empty ? nvram.StartTag.substr(0, nvram.StartTag.size() - 2) + ">"
                                            : nvram.StartTag;
      Xml.replace(nvram.Begin, nvram.End - nvram.Begin, start + XmlEscaped(Definition.Nvram) + "</nvram>");
    }
  }

  TXmlElement devices;
  if (!DevicesRange(Xml, devices)) {
    Error = "the domain's definition has no devices";
    return false;
  }
  size_t end = devices.End;
  const bool hadGraphics = !FindXmlElements(Xml, "graphics", devices.Begin, end).empty();
  for (const char* name : DroppedDevices) end = ReplaceXmlElements(Xml, name, "", devices.Begin, end);
  // Memory modules plugged in at run time need the maximum just dropped.
  end = ReplaceXmlElements(Xml, "memory", "", devices.Begin, end);
  // Keyboards and mice of the host handed to the guest; the emulated ones stay.
  for (size_t at = devices.Begin;;) {
    TXmlElement input;
    if (!FindXmlElement(Xml, "input", at, end, input)) break;
    const std::string type = XmlAttribute(input.StartTag, "type");
    if (type == "passthrough" || type == "evdev") {
      Xml.erase(input.Begin, input.End - input.Begin);
      end -= input.End - input.Begin;
      at = input.Begin;
    } else {
      at = input.End;
    }
  }

  std::vector<std::string> replaced;
  size_t pos = devices.Begin;
  TXmlElement disk;
  while (FindXmlElement(Xml, "disk", pos, end, disk)) {
    const std::string device = XmlAttribute(disk.StartTag, "device");
    std::string replacement;
    if (IsFileDisk(device)) {
      const std::string target = Target(Xml, disk);
      auto test = std::find_if(Definition.Disks.begin(), Definition.Disks.end(),
                               [&](const TBootTestDisk& D) { return D.Target == target; });
      if (test == Definition.Disks.end()) {
        Error = "disk " + target + " has no copy";
        return false;
      }
      replacement = OverlayDisk(Xml, disk, *test);
      replaced.push_back(target);
    } else {
      // A CD or floppy drive stays, empty: what it held belongs to the host.
      replacement = "<disk type='file' device='" + XmlEscaped(device) + "'>" + PlacementOf(Xml, disk) +
                    "<readonly/></disk>";
    }
    Xml.replace(disk.Begin, disk.End - disk.Begin, replacement);
    end = end - (disk.End - disk.Begin) + replacement.size();
    pos = disk.Begin + replacement.size();
  }

  std::string added;
  if (original.Serial)
    added += "<serial type='file'><source path='" + XmlEscaped(Definition.Console) +
             "'/><target port='0'/></serial>";
  if (original.Agent)
    added += std::string("<channel type='unix'><target type='virtio' name='") + AgentChannelName + "'/></channel>";
  // The screen is kept for the screenshot, shown to nobody.
  if (hadGraphics) added += "<graphics type='vnc'><listen type='none'/></graphics>";
  Xml.insert(Xml.rfind("</devices>", end), added);

  // The copy is never chowned or labelled: QEMU reads it with root's rights instead, and every other
  // security driver is told to leave the files alone.
  std::string labels = "<seclabel type='static' model='dac' relabel='no'><label>+0:+0</label></seclabel>";
  for (const std::string& model : Definition.SecurityModels)
    if (model != "dac" && model != "none") labels += "<seclabel type='none' model='" + XmlEscaped(model) + "'/>";
  Xml.insert(Xml.rfind("</domain>"), labels);
  return true;
}
