/*
 * Tests how adapter entries become GPU records, how those are numbered for CUDA, NVML and OpenCL,
 * and which of them count as mining GPUs. The table tests call the pure steps directly with
 * hand-made entries. FakeMachine builds a sysfs tree, a PCI ID database and a driver setup, then
 * runs collect_gpu_inventory over all three. validate_gpu_indices looks indices up in a list that
 * testing::set_mining_gpus installs for the whole process, so the tests install it first and their
 * fixtures clear it afterwards.
 */
#include "devices/inventory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devices/pci_ids.h"
#include "platform/pci_bus.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace drovik::devices {
namespace {

namespace fs = std::filesystem;
using drovik::testing::TempDir;
using U32 = std::optional<std::uint32_t>;
constexpr auto kNone = std::nullopt;

// The arguments follow the field order of AdapterEntry. An entry without an address has no bus
// number, so bus maps cannot place it.
AdapterEntry entry(std::string key, std::string compatibility, std::string name,
                   std::string driver = "", std::string address = "") {
  return {std::move(key), std::move(compatibility), std::move(name), std::move(driver),
          std::move(address)};
}

// What a test states about one record; the rest is checked elsewhere.
struct Expect {
  GpuVendor vendor;
  std::string device_key;
  std::string name;
  std::string driver_version;
  // An empty value asserts that the record has no index for that interface, which differs from
  // index 0.
  U32 cuda, nvml, opencl;
  // Position in the source list, counting entries that were merged away, so the values can have
  // gaps.
  std::uint32_t windows_index;
};

// The size assertion returns from this helper before the loop can index past the shorter list. It
// does not stop the calling test, which carries on after the failure.
void expect_records(const std::vector<Expect>& expected, const std::vector<GpuRecord>& records) {
  ASSERT_EQ(expected.size(), records.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Expect& e = expected[i];
    const GpuRecord& r = records[i];
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ(e.vendor, r.vendor);
    EXPECT_EQ(e.device_key, r.device_key);
    EXPECT_EQ(e.name, r.name);
    EXPECT_EQ(e.driver_version, r.driver_version);
    EXPECT_EQ(e.cuda, r.cuda_index);
    EXPECT_EQ(e.nvml, r.nvml_index);
    EXPECT_EQ(e.opencl, r.opencl_index);
    EXPECT_EQ(e.windows_index, r.windows_index);
  }
}

// No bus maps are passed here, so CUDA and NVML indices come purely from the order of the NVIDIA
// records.
TEST(BuildRecords, SourceEntriesBecomeRecords) {
  using V = GpuVendor;
  struct Case {
    const char* what;
    std::vector<AdapterEntry> entries;
    std::vector<Expect> expected;
  };
  // Two kinds of numbering meet in these cases. Entries D, D, E, all NVIDIA, give two records: the
  // second D merges into the first, so E is CUDA, NVML and OpenCL 1, yet it keeps list position 2
  // and is named "NVIDIA GPU 2" after it. OpenCL counts separately for each vendor, so NVIDIA,
  // AMD, NVIDIA gives 0, 0, 1. Merging needs a matching key, except that "N/A" is no identity:
  // there the name and vendor decide.
  const Case cases[] = {
      {"an empty name takes the vendor label and position",
       {entry("K0", "NVIDIA", "RTX"), entry("K1", "Advanced Micro Devices, Inc.", "  ")},
       {{V::Nvidia, "K0", "RTX", "", 0, 0, 0, 0},
        {V::Amd, "K1", "AMD GPU 1", "", kNone, kNone, 0, 1}}},
      {"an empty device id keeps the other fields in place",
       {entry("", " NVIDIA ", " RTX 4090 ", " 1.2 ")},
       {{V::Nvidia, "windows-video-0", "RTX 4090", "1.2", 0, 0, 0, 0}}},
      {"duplicates merge into the first; a placeholder name and a missing driver are filled",
       {entry("D", "Advanced Micro Devices, Inc.", ""), entry("X", "Intel", "UHD"),
        entry("D", "Advanced Micro Devices, Inc.", "Radeon RX 6800", "23.1")},
       {{V::Amd, "D", "Radeon RX 6800", "23.1", kNone, kNone, 0, 0},
        {V::Intel, "X", "UHD", "", kNone, kNone, 0, 1}}},
      {"a real first name and driver are kept; the merged entry's number is used up",
       {entry("D", "NVIDIA", "First", "1"), entry("D", "NVIDIA", "Second", "2"),
        entry("E", "NVIDIA", "")},
       {{V::Nvidia, "D", "First", "1", 0, 0, 0, 0},
        {V::Nvidia, "E", "NVIDIA GPU 2", "", 1, 1, 1, 2}}},
      {"the Intel default name is no placeholder",
       {entry("I", "Intel Corporation", ""), entry("I", "Intel Corporation", "UHD 770")},
       {{V::Intel, "I", "Intel GPU 0", "", kNone, kNone, 0, 0}}},
      {"vendor tests in order: nvidia before amd, radeon before intel",
       {entry("A", "NVIDIA", "amd"), entry("B", "Intel", "Radeon")},
       {{V::Nvidia, "A", "amd", "", 0, 0, 0, 0}, {V::Amd, "B", "Radeon", "", kNone, kNone, 0, 1}}},
      {"NVIDIA, AMD, NVIDIA: CUDA and NVML 0 and 1, OpenCL 0, 0, 1",
       {entry("N0", "NVIDIA", "a"), entry("A0", "Advanced Micro Devices, Inc.", "b"),
        entry("N1", "NVIDIA", "c")},
       {{V::Nvidia, "N0", "a", "", 0, 0, 0, 0},
        {V::Amd, "A0", "b", "", kNone, kNone, 0, 1},
        {V::Nvidia, "N1", "c", "", 1, 1, 1, 2}}},
      {"an Other adapter has no index",
       {entry("V", "15AD", "SVGA II Adapter"), entry("I", "Intel Corporation", "UHD")},
       {{V::Other, "V", "SVGA II Adapter", "", kNone, kNone, kNone, 0},
        {V::Intel, "I", "UHD", "", kNone, kNone, 0, 1}}},
      {"entries reported as N/A merge by name and vendor only",
       {entry("N/A", "NVIDIA", "A"), entry("N/A", "NVIDIA", "A", "7"), entry("N/A", "NVIDIA", "B")},
       {{V::Nvidia, "N/A", "A", "7", 0, 0, 0, 0}, {V::Nvidia, "N/A", "B", "", 1, 1, 1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_records(c.expected, build_gpu_records(c.entries, {}));
  }
}

// The bus field is hexadecimal and the record's bus_id decimal, so 0a becomes "10". Without an
// address bus_id reads "N/A" while pci_address stays empty.
TEST(BuildRecords, BusIdsAndPlaceholderNames) {
  const std::vector<AdapterEntry> entries = {entry("A", "NVIDIA", "x", "", "0000:0a:00.0"),
                                             entry("B", "NVIDIA", "y")};
  const auto records = build_gpu_records(entries, {});
  EXPECT_EQ("10", records[0].bus_id);
  EXPECT_EQ("0000:0a:00.0", records[0].pci_address);
  EXPECT_EQ("N/A", records[1].bus_id);
  EXPECT_EQ("", records[1].pci_address);

  // A placeholder may be replaced by a later duplicate's name, so the match has to be narrow: an
  // exact, case-sensitive prefix followed by a number, with nothing in front.
  for (const char* name : {"GPU 2", "NVIDIA GPU 0", "AMD GPU 11"})
    EXPECT_TRUE(is_placeholder_name(name));
  for (const char* name : {"Intel GPU 0", "gpu 1", "GPU", "RTX GPU 1"})
    EXPECT_FALSE(is_placeholder_name(name)) << name;
}

// The bus is the field before the device and function, whether or not a domain leads. It is read
// as hexadecimal and must fit 32 bits: ffffffff gives 4294967295, while 100000000 is refused. A
// leading plus is accepted, but a sign alone, a minus, an empty field or a fourth field yields no
// value.
TEST(BusNumber, NormalizedToDecimal) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"0000:0A:00.0", "10"},
      {"01:00.0", "1"},
      {"00000000:01:00.0", "1"},
      {"0000:+ff:00.0", "255"},
      {"0000:00:02.0", "0"},
      {"0000:ffffffff:00.0", "4294967295"},
      {"0000:100000000:00.0", kNone},
      {"0000:0g:00.0", kNone},
      {"0000::00.0", kNone},
      {"0000:+:00.0", kNone},
      {"0000:-1:00.0", kNone},
      {"N/A", kNone},
      {"a:b:c:d", kNone},
      {"", kNone},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(expected, normalize_pci_bus_number(text)) << text;
  }
}

TEST(BusMaps, NvidiaIndicesFollowBusNumbers) {
  // Two NVIDIA cards in PCI order, bus 1 then bus 2, and one on bus 3.
  const std::vector<AdapterEntry> entries = {entry("N1", "NVIDIA", "a", "", "0000:01:00.0"),
                                             entry("N2", "NVIDIA", "b", "", "0000:02:00.0"),
                                             entry("N3", "NVIDIA", "c", "", "0000:03:00.0")};
  struct Case {
    const char* what;
    // The first map is CUDA's and the second NVML's; each pair is a decimal bus number and the
    // index the driver gives that bus.
    BusMaps maps;
    std::vector<U32> cuda, nvml;
  };
  // An empty CUDA map means list order, and an empty NVML map means following the CUDA ordinals. A
  // map with content is binding: a card it does not mention gets no index instead of its list
  // position. With CUDA {2, 0}, {1, 1}, {3, 2}, the cards on buses 1, 2 and 3 get 1, 0 and 2, and
  // NVML gets the same because its map is empty. When buses 1 and 2 both claim ordinal 0, the
  // first record takes it and the second is left without.
  const Case cases[] = {
      {"no maps: list order", {}, {0, 1, 2}, {0, 1, 2}},
      {"CUDA fastest first", {{{2, 0}, {1, 1}, {3, 2}}, {}}, {1, 0, 2}, {1, 0, 2}},
      {"NVML in PCI order, CUDA reversed",
       {{{3, 0}, {2, 1}, {1, 2}}, {{1, 0}, {2, 1}, {3, 2}}},
       {2, 1, 0},
       {0, 1, 2}},
      {"a card CUDA does not list gets no ordinal",
       {{{2, 0}}, {{1, 0}, {2, 1}}},
       {kNone, 0, kNone},
       {0, 1, kNone}},
      {"an ordinal is not handed out twice",
       {{{1, 0}, {2, 0}}, {}},
       {0, kNone, kNone},
       {0, kNone, kNone}},
      {"NVML alone: CUDA by list order", {{}, {{3, 0}, {2, 1}, {1, 2}}}, {0, 1, 2}, {2, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto records = build_gpu_records(entries, c.maps);
    // Stops the test before the loop reads three records that may not exist.
    ASSERT_EQ(3u, records.size());
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(c.cuda[i], records[i].cuda_index) << i;
      EXPECT_EQ(c.nvml[i], records[i].nvml_index) << i;
    }
  }
}

TEST(MiningGpus, AmdNamesAndVendors) {
  // The OpenCL index is always set here, because an AMD record without one is refused whatever its
  // name, which would hide the name check.
  const auto amd = [](std::string name) {
    GpuRecord r;
    r.vendor = GpuVendor::Amd;
    r.opencl_index = 0;
    r.name = std::move(name);
    return r;
  };
  // The word Radeon alone does not settle it: "Radeon 780M" is refused while "Radeon VII" passes.
  // A placeholder such as "AMD GPU 3" passes too, so a card whose name is unknown is not lost.
  const std::pair<const char*, bool> names[] = {
      {"AMD Radeon(TM) Graphics", false},
      {"AMD Radeon(TM) RX Vega 11 Graphics", true},
      {"AMD Radeon 780M", false},
      {"AMD Radeon Pro W6800", true},
      {"AMD Radeon VII", true},
      {"AMD Instinct MI100", true},
      {"AMD GPU 3", true},
      {"Rapunzel", false},  // "apu" anywhere reads as integrated
      {"Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]", true},
      {"AMD FirePro(R) W9100", true},
  };
  for (const auto& [name, mining] : names) EXPECT_EQ(mining, is_mining_gpu(amd(name))) << name;

  // One record is changed step by step, so the order of the lines matters. AMD needs an OpenCL
  // index and NVIDIA a CUDA index.
  GpuRecord r = amd("AMD Radeon RX 6800");
  r.opencl_index.reset();
  EXPECT_FALSE(is_mining_gpu(r));
  r.vendor = GpuVendor::Nvidia;
  EXPECT_FALSE(is_mining_gpu(r));
  r.cuda_index = 0;
  EXPECT_TRUE(is_mining_gpu(r));
  // The CUDA index set above is still there and OpenCL is set again, so only the vendor can be
  // what refuses these records.
  for (GpuVendor v : {GpuVendor::Intel, GpuVendor::Other}) {
    r.vendor = v;
    r.opencl_index = 0;
    EXPECT_FALSE(is_mining_gpu(r));
  }
}

class ValidateIndices : public ::testing::Test {
 protected:
  // Clears the process-wide list, so that a later test cannot validate against these GPUs.
  void TearDown() override { testing::set_mining_gpus(std::nullopt); }
};

TEST_F(ValidateIndices, RepeatsAndOutOfRange) {
  // NVIDIA, AMD, NVIDIA: CUDA 0 and 1, OpenCL 0, 0, 1.
  const std::vector<AdapterEntry> entries = {entry("N0", "NVIDIA", "a"),
                                             entry("A0", "Advanced Micro Devices, Inc.", "b"),
                                             entry("N1", "NVIDIA", "c")};
  // All three records qualify, so the valid GPU indices are 0 to 2. These are positions in this
  // list, not driver ordinals.
  testing::set_mining_gpus(select_mining_gpus(build_gpu_records(entries, {})));
  const std::vector<std::uint64_t> repeated = {2, 0, 2};
  // The first list holds CUDA ordinals and the second OpenCL indices. Input 2, 0, 2 names both
  // NVIDIA cards, one of them twice; each list comes back ascending and without the repeat.
  EXPECT_EQ((GpuDeviceLists{{0, 1}, {0, 1}}), *validate_gpu_indices(repeated));
  // Asking for no GPU is valid and gives two empty lists, not an error.
  EXPECT_EQ((GpuDeviceLists{}), *validate_gpu_indices({}));
  // The message names the first index that is out of range: in 1, 7, 9 the 1 is valid, so 7 is
  // reported and 9 is not.
  const std::pair<std::vector<std::uint64_t>, const char*> refused[] = {{{5}, "5"},
                                                                        {{1, 7, 9}, "7"}};
  for (const auto& [indices, named] : refused) {
    EXPECT_EQ(std::string("GPU index ") + named +
                  " is not present in --list-gpus output; run `drovik --list-gpus` to inspect "
                  "valid indices",
              validate_gpu_indices(indices).error().message);
  }
}

TEST(PciIds, NamesOfWantedDevices) {
  TempDir dir;
  // This overlong line carries the same device id as the RTX 3070 line after it. It has to be
  // skipped whole, or its run of x would be taken as the name.
  const std::string long_line = "\t2484  " + std::string(600, 'x') + "\n";
  const fs::path file = dir.write("pci.ids",
                                  "# comment\n"
                                  "10de  NVIDIA Corporation\n"
                                  "\t2206  GA102 [GeForce RTX 3080]\r\n"
                                  "\t\t1462 3897  Subsystem name\n" +
                                      long_line +
                                      "\t2484  GA104 [GeForce RTX 3070]\n"
                                      "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
                                      "\t73bf  Navi 21\n"
                                      "C 03  Display controller\n"
                                      "\t00  VGA compatible controller\n");
  // The last two ids are traps. The class section "C 03" ends the vendor list, so its "00" line
  // must not be read as device 0000 of vendor 1002, the last vendor seen, nor of a vendor 0003.
  const std::set<PciId> wanted = {
      {0x10de, 0x2206}, {0x10de, 0x2484}, {0x1002, 0x73bf}, {0x1002, 0x0000}, {0x0003, 0x0000}};
  const std::map<PciId, std::string> expected = {{{0x10de, 0x2206}, "GA102 [GeForce RTX 3080]"},
                                                 {{0x10de, 0x2484}, "GA104 [GeForce RTX 3070]"},
                                                 {{0x1002, 0x73bf}, "Navi 21"}};
  // Also shows that the carriage return after the RTX 3080 name is dropped and that the subsystem
  // line, indented by two tabs, is not taken for a device.
  EXPECT_EQ(expected, lookup_pci_device_names(file, wanted));
  // A missing database is no error; it only leaves the devices without names.
  EXPECT_TRUE(lookup_pci_device_names(dir / "missing", wanted).empty());

  // Past the size bound the file is not read at all.
  fs::resize_file(file, kMaxPciIdsBytes + 1);
  EXPECT_TRUE(lookup_pci_device_names(file, wanted).empty());
}

// A sysfs tree with an Intel iGPU, a virtual VGA, two NVIDIA cards (a 3D
// controller and a VGA one), an AMD VGA card and a bridge that is no display.
class FakeMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The devices are not created in address order, while the tests expect records sorted by
    // address: 0000:03:00.0 is made last but comes before 0000:0a:00.0.
    device("0000:00:02.0", "0x030000", 0x8086, 0x9bc5, 0x8086, 0x2212, "i915", "i915");
    device("0000:00:0f.0", "0x030000", 0x15ad, 0x0405, 0x15ad, 0x0405, "fakevga", "fakevga");
    device("0000:01:00.0", "0x030200", 0x10de, 0x2206, 0x1462, 0x3897, "nvidia", "nvidia");
    device("0000:02:00.0", "0x030000", 0x10de, 0x2484, 0x10de, 0x146b, "nvidia", "nvidia");
    device("0000:0a:00.0", "0x030000", 0x1002, 0x73bf, 0x1da2, 0xe438, "amdgpu", "amdgpu");
    // Class 0x06 is a bridge, so this device must never show up; the other six form the list that
    // the tests index into.
    device("0000:00:1f.0", "0x060100", 0x8086, 0x7a84, 0, 0, "", "");
    device("0000:03:00.0", "0x030000", 0x1234, 0x1111, 0, 0, "", "");  // unknown, no driver
    // The three module states lead to different driver versions. A version file is used as it
    // stands, an empty taint or none at all gives the kernel release, and the taint "OE", which
    // marks an out-of-tree module, gives no version.
    sys.write("module/nvidia/version", "550.54.14\n");
    sys.write("module/amdgpu/taint", "\n");
    sys.write("module/fakevga/taint", "OE\n");
    fs::create_directories(sys / "module/i915");
    sources.sysfs_root = sys.path();
    sources.pci_ids = ids.write("pci.ids",
                                "10de  NVIDIA Corporation\n"
                                "\t2206  GA102 [GeForce RTX 3080]\n"
                                "\t2484  GA104 [GeForce RTX 3070]\n"
                                "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
                                "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n"
                                "8086  Intel Corporation\n"
                                "\t9bc5  CometLake-S GT2 [UHD Graphics 630]\n"
                                "15ad  VMware\n"
                                "\t0405  SVGA II Adapter\n");
    sources.nvml_library = DROVIK_FAKE_NVML_LIBRARY;
    sources.cuda_library = DROVIK_FAKE_CUDA_LIBRARY;
    // A fixed release keeps the expected driver versions independent of the machine the tests run
    // on.
    sources.kernel_release = "6.1.0-test";
    // Only a hung library meets the limit.
    sources.driver_query_limit = drovik::testing::kPatience;
  }
  void TearDown() override {
    (void)platform::unset_env("DROVIK_FAKE_GPU_DRIVER_SETUP");
    testing::set_mining_gpus(std::nullopt);
  }

  // Writes the attribute files of one PCI device and, if a driver is named, the links sysfs has:
  // the device's "driver" leads to the driver's directory, whose "module" leads to the module. An
  // empty driver leaves the device unbound.
  void device(const std::string& address, const std::string& pci_class, int vendor, int device,
              int sub_vendor, int sub_device, const std::string& driver,
              const std::string& module) {
    const fs::path dir = sys / "bus/pci/devices" / address;
    // Follows the form of sysfs id files: 0x, at least four hexadecimal digits and a newline.
    const auto hex = [](int v) { return fmt::format("0x{:04x}\n", v); };
    sys.write(dir / "class", pci_class + "\n");
    sys.write(dir / "vendor", hex(vendor));
    sys.write(dir / "device", hex(device));
    sys.write(dir / "subsystem_vendor", hex(sub_vendor));
    sys.write(dir / "subsystem_device", hex(sub_device));
    if (driver.empty()) return;
    const fs::path driver_dir = sys / "bus/pci/drivers" / driver;
    fs::create_directories(driver_dir);
    fs::create_directories(sys / "module" / module);
    // Both NVIDIA cards share one driver directory. Creating the link a second time would throw,
    // so only the first card makes it.
    if (!fs::is_symlink(driver_dir / "module")) {
      fs::create_directory_symlink(sys / "module" / module, driver_dir / "module");
    }
    fs::create_directory_symlink(driver_dir, dir / "driver");
  }

  // Has to run before the inventory is collected. A test may call it again for its next case,
  // which rewrites the same setup file.
  void drivers(const std::string& setup) {
    ASSERT_TRUE(
        platform::set_env("DROVIK_FAKE_GPU_DRIVER_SETUP", ids.write("setup", setup).string()));
  }

  TempDir sys;
  // Holds the database and the driver setup, apart from the sysfs tree. Library paths that must
  // fail to load also point in here.
  TempDir ids;
  InventorySources sources;
};

// The two drivers disagree on purpose: CUDA lists bus 2 first, NVML bus 1. An index taken from the
// wrong driver, or from list order, then shows up in the results.
constexpr const char* kBothDrivers =
    "cuda 0000:02:00.0\n"
    "cuda 0000:01:00.0\n"
    "nvml 00000000:01:00.0 NVIDIA GeForce RTX 3080\n"
    "nvml 00000000:02:00.0 NVIDIA GeForce RTX 3070\n";

// Covers the whole path with both drivers answering. The card on bus 1 is CUDA 1 but NVML 0 and
// OpenCL 0, and NVML's product name replaces the database's chip name. The key is built from the
// ids in upper case, with the subsystem device before its vendor: 0x8086 and 0x2212 become
// SUBSYS_22128086.
TEST_F(FakeMachine, RecordsFromBusDatabaseAndDrivers) {
  drivers(kBothDrivers);
  const auto records = collect_gpu_inventory(sources);
  using V = GpuVendor;
  expect_records({{V::Intel, "PCI\\VEN_8086&DEV_9BC5&SUBSYS_22128086\\0000:00:02.0",
                   "CometLake-S GT2 [UHD Graphics 630]", "6.1.0-test", kNone, kNone, 0, 0},
                  {V::Other, "PCI\\VEN_15AD&DEV_0405&SUBSYS_040515AD\\0000:00:0F.0",
                   "SVGA II Adapter", "", kNone, kNone, kNone, 1},
                  {V::Nvidia, "PCI\\VEN_10DE&DEV_2206&SUBSYS_38971462\\0000:01:00.0",
                   "NVIDIA GeForce RTX 3080", "550.54.14", 1, 0, 0, 2},
                  {V::Nvidia, "PCI\\VEN_10DE&DEV_2484&SUBSYS_146B10DE\\0000:02:00.0",
                   "NVIDIA GeForce RTX 3070", "550.54.14", 0, 1, 1, 3},
                  {V::Other, "PCI\\VEN_1234&DEV_1111&SUBSYS_00000000\\0000:03:00.0", "GPU GPU 4",
                   "", kNone, kNone, kNone, 4},
                  {V::Amd, "PCI\\VEN_1002&DEV_73BF&SUBSYS_E4381DA2\\0000:0A:00.0",
                   "Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]", "6.1.0-test", kNone, kNone, 0, 5}},
                 records);
  // Bus 0a comes last as "10": records are ordered by address, and the decimal text is only
  // derived from it.
  std::vector<std::string> buses;
  for (const auto& r : records) buses.push_back(r.bus_id);
  EXPECT_EQ((std::vector<std::string>{"0", "0", "1", "2", "3", "10"}), buses);
  EXPECT_EQ("0000:0a:00.0", records[5].pci_address);

  // GPU index 0 is the card on bus 1, which CUDA numbers 1.
  testing::set_mining_gpus(select_mining_gpus(records));
  // The Intel adapter and the two of vendor Other drop out, leaving the two NVIDIA cards and then
  // the AMD card.
  ASSERT_EQ(3u, mining_gpus().size());
  const std::vector<std::uint64_t> first = {0};
  EXPECT_EQ((GpuDeviceLists{{1}, {0}}), *validate_gpu_indices(first));
  const std::vector<std::uint64_t> second_and_amd = {1, 2};
  // Index 1 is the NVIDIA card on bus 2, with CUDA 0 and OpenCL 1. Index 2 is the AMD card, which
  // has OpenCL 0 and adds nothing to the CUDA list.
  EXPECT_EQ((GpuDeviceLists{{0}, {0, 1}}), *validate_gpu_indices(second_and_amd));
}

// Whatever the drivers do, all six records must come back; only indices and names may change.
TEST_F(FakeMachine, DriverTroubleLeavesTheListOrder) {
  struct Case {
    const char* what;
    std::string setup;
    // False swaps the library path for a file that does not exist.
    bool nvml_loads, cuda_loads;
    std::vector<U32> cuda, nvml;
    // Name of the card on bus 1. It tells whether NVML answered, because the database only knows
    // the chip name.
    std::string first_name;
  };
  // Without CUDA's order both indices fall back to list order, even if NVML still supplies names.
  // Without NVML its indices copy CUDA's, here 1 and 0. If CUDA answers but lists only bus 2, the
  // card on bus 1 has no index in either, since a partial answer is not topped up from list order.
  const Case cases[] = {
      {"no libraries", kBothDrivers, false, false, {0, 1}, {0, 1}, "GA102 [GeForce RTX 3080]"},
      {"CUDA fails to start",
       std::string(kBothDrivers) + "cuda-init fail\n",
       true,
       true,
       {0, 1},
       {0, 1},
       "NVIDIA GeForce RTX 3080"},
      {"NVML fails to start",
       std::string(kBothDrivers) + "nvml-init fail\n",
       true,
       true,
       {1, 0},
       {1, 0},
       "GA102 [GeForce RTX 3080]"},
      {"CUDA lists one card",
       "cuda 0000:02:00.0\n",
       false,
       true,
       {kNone, 0},
       {kNone, 0},
       "GA102 [GeForce RTX 3080]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    drivers(c.setup);
    // Works on a copy, so a library path replaced for one case does not carry over to the next.
    InventorySources s = sources;
    if (!c.nvml_loads) s.nvml_library = (ids / "libnvidia-ml.so.1").string();
    if (!c.cuda_loads) s.cuda_library = (ids / "libcuda.so.1").string();
    const auto records = collect_gpu_inventory(s);
    ASSERT_EQ(6u, records.size());
    // Records 2 and 3 are the NVIDIA cards on buses 1 and 2, after the Intel adapter and the
    // virtual one.
    EXPECT_EQ(c.cuda, (std::vector<U32>{records[2].cuda_index, records[3].cuda_index}));
    EXPECT_EQ(c.nvml, (std::vector<U32>{records[2].nvml_index, records[3].nvml_index}));
    EXPECT_EQ(c.first_name, records[2].name);
  }
}

TEST_F(FakeMachine, HungManagementLibraryIsGivenUp) {
  drivers(std::string(kBothDrivers) + "nvml-init hang\n");
  // The limit starts once the CUDA library has answered: only a hang, NVML's,
  // meets it.
  sources.driver_query_limit = std::chrono::milliseconds(10);
  // The hook gets a function that counts the libraries that have answered. Waiting for exactly one
  // makes the 10 ms limit independent of how fast CUDA loads.
  sources.before_query_limit = [](const std::function<int()>& answered) {
    EXPECT_TRUE(drovik::testing::eventually([&] { return answered() == 1; }));
  };
  // A hang that is not given up fails at the patience instead of hanging here.
  auto collected = std::make_shared<std::promise<std::vector<GpuRecord>>>();
  auto ended = collected->get_future();
  // The detached thread may outlive the test if the hang is not given up. It therefore owns a copy
  // of the sources and a share of the promise, and touches nothing of the fixture.
  std::thread([collected, sources = sources] {
    collected->set_value(collect_gpu_inventory(sources));
  }).detach();
  // Has to come before get(), which would block without a limit.
  ASSERT_EQ(std::future_status::ready, ended.wait_for(drovik::testing::kPatience));
  const auto records = ended.get();
  ASSERT_EQ(6u, records.size());
  // CUDA answered; NVML did not, so its index follows the CUDA ordinal.
  EXPECT_EQ(U32(1), records[2].cuda_index);
  EXPECT_EQ(U32(1), records[2].nvml_index);
  // The hung library never supplied a name, so the database's stays.
  EXPECT_EQ("GA102 [GeForce RTX 3080]", records[2].name);
}

// The PCI ID database names a Ryzen 7000's graphics "Raphael": nothing in the
// name tells it from a card, its device id does. An older copy of the database
// has no name at all for later APUs; their id still tells.
TEST_F(FakeMachine, AmdIntegratedGraphicsBesideADiscreteCard) {
  struct Case {
    int device;
    const char* db_line;  // the database's line for it, or none
    const char* name;
  };
  // The cases without a database line get a placeholder from list position 6. Such a name passes
  // as a mining GPU, so only the flag derived from the device id can keep these adapters out.
  const Case cases[] = {
      {0x164e, "\t164e  Raphael\n", "Raphael"},
      {0x1900, "\t1900  HawkPoint1\n", "HawkPoint1"},
      {0x1902, "\t1902  Krackan2\n", "Krackan2"},
      {0x150e, nullptr, "AMD GPU 6"},  // Strix, a Radeon 890M
      {0x1586, nullptr, "AMD GPU 6"},  // Strix Halo
      {0x1114, nullptr, "AMD GPU 6"},  // Krackan
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{:04x}", c.device));
    const std::string address = "0000:0b:00.0";
    // Takes away the device of the previous case; otherwise creating its driver link again would
    // throw.
    fs::remove_all(sys / "bus/pci/devices" / address);
    device(address, "0x030000", 0x1002, c.device, 0x1043, 0x8877, "amdgpu", "amdgpu");
    // Replaces the fixture's database, keeping the discrete card's name so that the final
    // comparison can recognise it.
    sources.pci_ids = ids.write("pci.ids", std::string("1002  Advanced Micro Devices, Inc. [AMD/ATI]\n") +
                                               (c.db_line ? c.db_line : "") +
                                               "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n");
    const auto records = collect_gpu_inventory(sources);
    ASSERT_EQ(7u, records.size());
    // Bus 0b sorts after the discrete card on 0a, which puts the integrated one last, at position
    // 6.
    const GpuRecord& apu = records[6];
    EXPECT_EQ(c.name, apu.name);
    EXPECT_EQ(GpuVendor::Amd, apu.vendor);
    EXPECT_TRUE(apu.integrated);
    EXPECT_FALSE(records[5].integrated);
    EXPECT_EQ(U32(1), apu.opencl_index);  // still counted among AMD's adapters

    // Only AMD names are gathered, so that NVIDIA cards in the selection do not affect the
    // comparison.
    std::vector<std::string> amd;
    for (const auto& gpu : select_mining_gpus(records)) {
      if (gpu.vendor == GpuVendor::Amd) amd.push_back(gpu.name);
    }
    EXPECT_EQ(std::vector<std::string>{"Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]"}, amd);
  }
}

TEST_F(FakeMachine, DisplayDevicesAreBounded) {
  // Domain 0001 sorts after the fixture's devices, so the cap cuts off only these extra ones and
  // the first positions stay predictable.
  for (int i = 0; i < 70; ++i) {
    device(fmt::format("0001:{:02x}:00.0", i), "0x030000", 0x1234, 0x1111, 0, 0, "", "");
  }
  // The AMD card would otherwise stand at position 5. A class file too long to accept drops just
  // this device, so the first extra one moves up into its place.
  sys.write("bus/pci/devices/0000:0a:00.0/class", std::string(5000, '0'));  // oversized
  const auto found = platform::list_display_devices(sys.path(), "r");
  ASSERT_EQ(platform::kMaxDisplayDevices, found.size());
  EXPECT_EQ("0000:03:00.0", found[4].address);  // AMD card left out, nothing else shifted
  EXPECT_EQ("0001:00:00.0", found[5].address);
}

}  // namespace
}  // namespace drovik::devices
