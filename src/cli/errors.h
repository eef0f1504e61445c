// How the command line ends early.
//
// `UsageError`: the arguments are wrong. The frame prints "Error: {message}" on standard
// output and ends with status 1. `ExitRequest`: a subcommand (or `--help`, `--version`) has
// printed what it has to say and wants the process to end with `status`.
#pragma once

#include <stdexcept>
#include <string>

namespace cedar::cli {

class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

class ExitRequest : public std::exception {
public:
    explicit ExitRequest(int status) : status_(status) {}
    int status() const { return status_; }
    const char* what() const noexcept override { return "exit requested"; }

private:
    int status_;
};

}  // namespace cedar::cli
