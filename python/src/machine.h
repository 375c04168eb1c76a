// This machine in the qz Python module: machine_record, interfaces, app_id and
// environment, and the identifier licence_check binds to.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace qzpy {

// qz.NoInterfaceError (an OSError and a ValueError): this machine has no
// interface to take its record from, or the one named cannot be read. Made by
// AddMachineFunctions.
PyObject* NoInterfaceError();

// The identifier licence_check expects: of subject, or of this machine (the
// interface named, or the rule's choice) when subject is None; with app, that
// product's identifier on it. ValueError where the interfaces were made in a
// user namespace, or for arguments that name nothing; NoInterfaceError where the
// rule finds none.
std::string ExpectedId(const std::string* subject, const pybind11::object& interface,
                       const pybind11::object& app);

void AddMachineFunctions(pybind11::module_& m);

}  // namespace qzpy
