// qz.machine_record, qz.interfaces, qz.app_id and qz.environment.
#include "machine.h"

#include <qz/identity.h>
#include <qz/machine.h>

#include <algorithm>
#include <string>

#include "common/text.h"

namespace py = pybind11;

namespace qzpy {
namespace {

// Null until AddMachineFunctions creates the type. This pointer keeps its own reference, apart
// from the module's, so the type outlives a deletion of the module attribute.
PyObject* noInterfaceError = nullptr;

// The buffer holds 32 hex digits and a NUL, and len passes its capacity in. The string takes the
// digits without the NUL.
std::string Id(const _MachineInfo& info) {
  char id[33];
  int len = sizeof id;
  QZ_GetMachineID(&info, id, &len);
  return std::string(id, 32);
}

// A str argument's UTF-8 bytes.
std::string Str(const py::handle& o, const char* what) {
  if (!py::isinstance<py::str>(o)) throw py::type_error(std::string(what) + " is a str");
  Py_ssize_t n = 0;
  // The buffer belongs to the str object, so the bytes are copied before returning. Taking the
  // length as well keeps text after an embedded NUL.
  const char* p = PyUnicode_AsUTF8AndSize(o.ptr(), &n);
  if (p == nullptr) {
    // Python has already set an error of its own; it is cleared so that the ValueError below takes
    // its place.
    PyErr_Clear();
    throw py::value_error(std::string(what) + " is not valid text (a lone surrogate?)");
  }
  return std::string(p, static_cast<std::size_t>(n));
}

// Raises a Python type that has no C++ exception class. The error must be set first, because
// error_already_set picks up the pending one when it is constructed.
[[noreturn]] void Raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

// This machine's record: of the interface named, or of the rule's choice.
// NoInterfaceError when there is none or it cannot be read, and a RuntimeWarning
// in a user namespace; with strict (a licence check) a ValueError for that, and
// for an all-zero address.
_MachineInfo ThisMachine(const py::object& interface, bool strict) {
  std::string name;
  if (interface.is_none()) {
    const qz::InterfaceChoice choice = qz::ChosenInterface();
    // An empty name means that the rule found nothing; why then carries the reason, which the
    // message passes on.
    if (choice.name.empty()) {
      Raise(noInterfaceError, choice.why + "; name one with interface=");
    }
    name = choice.name;
  } else {
    name = Str(interface, "interface");
    if (name.empty()) throw py::value_error("interface is empty");
  }
  const std::string problem = qz::NamespaceProblem();
  if (!problem.empty()) {
    if (strict) throw py::value_error(problem);
    // A nonzero result means that the caller's warning filters turned the warning into an
    // exception. It is already set and has to be passed on, not replaced by a record.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, problem.c_str(), 1) != 0) throw py::error_already_set();
  }
  _MachineInfo info;
  if (!QZ_GetMachineInfoOf(name.c_str(), &info)) {
    Raise(noInterfaceError, "the hardware address of " + name + " could not be read");
  }
  if (strict && std::all_of(std::begin(info.MacAddress), std::end(info.MacAddress),
                            [](unsigned char b) { return b == 0; })) {
    throw py::value_error(name + "'s address is all zeros: it identifies no machine");
  }
  return info;
}

// AppSpecificId answers an empty app and a bad identifier alike with an empty string, so app is
// tested first to give each its own message.
std::string AppId(const std::string& machineId, const py::object& app) {
  const std::string name = Str(app, "app");
  if (name.empty()) throw py::value_error("app is empty");
  const std::string id = qz::AppSpecificId(machineId, name);
  if (id.empty()) throw py::value_error("not a machine identifier (32 hex digits): " + machineId);
  return id;
}

// Bytes 00 1a 2b give "00:1a:2b". No bytes give an empty string, which OrNone turns into None for
// a missing permanent address.
std::string ColonHex(const std::vector<unsigned char>& bytes) {
  std::string s;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    s += (i == 0 ? "" : ":") + qz::LowerHex(&bytes[i], 1);
  }
  return s;
}

py::object OrNone(const std::string& s) {
  if (s.empty()) return py::none();
  return py::str(s);
}

}  // namespace

PyObject* NoInterfaceError() { return noInterfaceError; }

// Gives the identifier that a licence must carry: the subject named, or this machine's under the
// strict rules, so that a user namespace or an all-zero address is an error here and not a
// warning. With app, the product's identifier is derived from it; without, a given subject is
// returned unchecked.
std::string ExpectedId(const std::string* subject, const py::object& interface,
                       const py::object& app) {
  std::string id;
  if (subject == nullptr) {
    id = Id(ThisMachine(interface, true));
  } else {
    if (!interface.is_none()) throw py::value_error("subject and interface exclude each other");
    id = *subject;
  }
  return app.is_none() ? id : AppId(id, app);
}

void AddMachineFunctions(py::module_& m) {
  // Both an OSError (what machine_record raised) and a ValueError (what
  // licence_check raised), so that callers of either keep working.
  const py::tuple bases = py::make_tuple(py::handle(PyExc_OSError), py::handle(PyExc_ValueError));
  noInterfaceError = PyErr_NewExceptionWithDoc(
      "qz.NoInterfaceError",
      "This machine has no interface to take its record from (no eth0 with an address and no "
      "device-backed Ethernet interface), or the interface named cannot be read. Both an "
      "OSError and a ValueError.",
      bases.ptr(), nullptr);
  if (noInterfaceError == nullptr) throw py::error_already_set();
  m.add_object("NoInterfaceError", py::handle(noInterfaceError));
  m.def(
      "machine_record",
      [](const py::object& interface) {
        const _MachineInfo info = ThisMachine(interface, false);
        return py::bytes(reinterpret_cast<const char*>(&info), sizeof info);
      },
      py::arg("interface") = py::none(),
      "This machine's 132-byte record: of interface, or (None) of eth0 when it has an address, "
      "else of the device-backed Ethernet interface named first. NoInterfaceError (an OSError) "
      "when there is none; "
      "RuntimeWarning in a user namespace.");
  m.def(
      "interfaces",
      [] {
        const std::vector<qz::InterfaceFacts> all = qz::MachineInterfaces();
        const qz::InterfaceChoice choice = qz::ChooseInterface(all);
        py::list out;
        for (const qz::InterfaceFacts& f : all) {
          _MachineInfo info{};
          std::copy_n(f.address.begin(), std::min<std::size_t>(f.address.size(), 6),
                      info.MacAddress);
          py::dict d;
          d["name"] = f.name;
          d["address"] = ColonHex(f.address);
          d["permanent_address"] = OrNone(ColonHex(f.permanentAddress));
          d["device"] = f.device;
          d["removable"] = f.removable;
          d["link_type"] = f.linkType;
          d["locally_administered"] = f.locallyAdministered;
          d["up"] = f.up;
          d["machine_id"] = Id(info);
          d["chosen"] = f.name == choice.name;
          out.append(d);
        }
        return out;
      },
      "The interfaces with a hardware address, in name order, each a dict: name, address, "
      "permanent_address (None when the driver reports none), device (False: virtual), "
      "removable (a device on USB, that may be plugged in or out), link_type (ARPHRD_*), "
      "locally_administered, up, machine_id (of its record), chosen (by "
      "the rule for this machine).");
  m.def(
      "app_id",
      [](const py::object& app, const py::object& machineId) {
        const std::string id =
            machineId.is_none() ? Id(ThisMachine(py::none(), false)) : Str(machineId, "machine_id");
        return AppId(id, app);
      },
      py::arg("app"), py::arg("machine_id") = py::none(),
      "Product app's identifier on machine_id (None: this machine): the first 16 bytes of "
      "HMAC-SHA256 keyed with the identifier's 16 bytes over app's UTF-8, as 32 hex digits.");
  m.def(
      "environment",
      [] {
        const qz::Environment e = qz::DetectEnvironment();
        py::dict d;
        d["container"] = OrNone(e.container);
        d["vm"] = OrNone(e.vm);
        return d;
      },
      "The container and the virtual machine this process runs in, as systemd-detect-virt "
      "names them: {'container': str or None, 'vm': str or None}.");
}

}  // namespace qzpy
