#pragma once
// Turns core exceptions into the Python exceptions callers expect.
namespace kelvor_py {

// kelvor::OsError -> the OSError subclass matching its errno, with the
// path(s) as filename(s); kelvor::base64::DecodeError and token::OpenError ->
// ValueError (nanobind maps std::invalid_argument already). Safe to call from
// every module: the translator is registered once per process.
void register_error_translators();

}  // namespace kelvor_py
