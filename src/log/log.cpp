/*
 * Writes structured log entries as single JSON lines to every registered destination. Each entry
 * has a place in a tree: a Context holds a task identifier and a level path, and next_child hands
 * out the next position below it. An Action owns one Context, writes a "started" entry when built
 * and at most one closing entry, through finish, fail or its destructor. Entries from actions and
 * from the free functions meet in Logger::write, which redacts and serialises them. start_logging
 * and stop_logging bracket the program's work, optionally under one root action.
 */
#include "log/log.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <system_error>
#include <typeinfo>

#include "log/redact.h"

namespace cedar::log {

namespace {

std::string new_task_id() {
    // Task identifiers only have to be unique within the logs one reader looks at; a random
    // version-4 UUID is the conventional shape.
    static std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::uint64_t> bits;
    std::uint64_t high = bits(generator);
    std::uint64_t low = bits(generator);
    // These masks set the version digit to 4 and the two variant bits to binary 10. With high
    // 0x0123456789abcdef and all bits of low set, the result is
    // 01234567-89ab-4def-bfff-ffffffffffff.
    high = (high & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
    low = (low & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xffff,
                       high & 0xffff, low >> 48, low & 0xffffffffffffULL);
}

// The one place the log reads the time. It reads the system clock, not an injected Clock: an
// entry's "time" is for whoever reads the log beside other programs' logs, so it must be the
// real wall-clock time even while a test drives the components' clocks by hand, and entries
// are written from places (startup, shutdown, the command line) that have no clock at hand.
double wall_clock_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string demangle(const char* name) {
    int status = 0;
    // __cxa_demangle returns a buffer from malloc, hence the deleter. If it fails, the mangled
    // name is used as it is.
    std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                    std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

}  // namespace

void StreamDestination::write(std::string_view line) {
    stream_ << line;
    stream_.flush();
}

// Works on a duplicate, so the destructor closes only this copy and the caller's descriptor stays
// open. The duplicate is numbered 3 or higher, clear of the standard streams, and is not inherited
// by programs started with exec.
FdDestination::FdDestination(int fd) : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 3)) {
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(),
                                fmt::format("cannot write the structured log to file descriptor {}", fd));
    }
}

FdDestination::~FdDestination() { ::close(fd_); }

void FdDestination::write(std::string_view line) {
    while (!line.empty()) {
        ssize_t n = ::write(fd_, line.data(), line.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A log that cannot be written must not stop the program's work.
            return;
        }
        // The system may take only part of the line: if 60 of 100 bytes were written, the loop
        // goes on with the remaining 40.
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

Context::Context() : task_(new_task_id()) {}

// The child keeps the task identifier and extends the path by this context's counter: from level
// [2] the first child is [2, 1], the next [2, 2]. The counter belongs to this object, so entries
// of one context must draw on the same instance to get distinct levels.
Context Context::next_child() {
    auto level = level_;
    level.push_back(++children_);
    return Context(task_, std::move(level));
}

Logger& Logger::instance() {
    static Logger logger;
    return logger;
}

Logger::Logger() = default;

void Logger::add_destination(std::shared_ptr<Destination> destination) {
    destinations_.push_back(std::move(destination));
}

void Logger::remove_destinations() { destinations_.clear(); }

// Gives the position of a single entry, which is why a fresh Context is asked for a child here.
// top_level_action returns the Context itself, because an Action takes children from it for its
// own entries.
Context Logger::top_level() {
    if (root_) {
        return root_->next_child();
    }
    return Context().next_child();
}

Context Logger::top_level_action() {
    if (root_) {
        return root_->next_child();
    }
    // Nothing is written while no destination is registered: a task identifier made for every
    // action of a file's work would only be thrown away.
    if (!enabled()) return Context(std::string(), {});
    return Context();
}

void Logger::write(const Context& where, nlohmann::ordered_json entry) {
    if (!enabled()) {
        return;
    }
    // Redaction comes before serialisation and works on this function's own copy. The time, task
    // and level are added afterwards and do not pass through it.
    redact(entry);
    nlohmann::ordered_json line = {{"time", wall_clock_now()}, {"task", where.task()}, {"level", where.level()}};
    for (auto& [name, value] : entry.items()) {
        line[name] = std::move(value);
    }
    // An indent of -1 gives compact output and JSON escapes line breaks inside strings, so an
    // entry stays on one line whatever its values hold. Invalid UTF-8 is replaced instead of
    // throwing.
    auto text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    text += '\n';
    for (const auto& destination : destinations_) {
        destination->write(text);
    }
}

Action::Action(std::string type, Fields fields)
    : Action(Logger::instance().top_level_action(), std::move(type), std::move(fields)) {}

Action::Action(Action& parent, std::string type, Fields fields)
    : Action(parent.next_child(), std::move(type), std::move(fields)) {}

// The number of exceptions in flight is remembered so that the destructor can tell a new one from
// one that was already unwinding when the action began.
Action::Action(Context where, std::string type, Fields fields)
    : context_(std::move(where)), type_(std::move(type)), uncaught_at_start_(std::uncaught_exceptions()) {
    start(std::move(fields));
}

void Action::start(Fields fields) {
    auto& logger = Logger::instance();
    if (!logger.enabled()) {
        return;
    }
    logger.write(context_.next_child(),
                 {{"action", type_}, {"status", "started"}, {"fields", std::move(fields)}});
}

Action::~Action() {
    if (finished_) {
        return;
    }
    // Starting at 0 and ending at 1 means an exception is leaving the scope, so the action failed.
    // An action made inside a destructor during unwinding starts and ends at 1 and counts as
    // succeeded. The exception itself cannot be reached here, so code that wants its type and text
    // logged must call fail first.
    if (std::uncaught_exceptions() > uncaught_at_start_) {
        finished_ = true;
        if (!Logger::instance().enabled()) return;
        Logger::instance().write(context_.next_child(), {{"action", type_},
                                                         {"status", "failed"},
                                                         {"error", "unknown"},
                                                         {"reason", "left by an exception"}});
        return;
    }
    finish();
}

// The fields are held back until finish writes them; a later value replaces an earlier one of the
// same name, and a failed action does not report them.
void Action::add_success_fields(const Fields& fields) {
    if (!Logger::instance().enabled()) return;
    for (const auto& [name, value] : fields.items()) {
        success_fields_[name] = value;
    }
}

void Action::finish() {
    if (finished_) {
        return;
    }
    // Set even when nothing is written, so the first of finish and fail decides the outcome and
    // later calls, the destructor included, do nothing.
    finished_ = true;
    if (!Logger::instance().enabled()) return;
    Logger::instance().write(
        context_.next_child(),
        {{"action", type_}, {"status", "succeeded"}, {"fields", std::move(success_fields_)}});
}

void Action::fail(std::exception_ptr error) {
    if (finished_) {
        return;
    }
    finished_ = true;
    if (!Logger::instance().enabled()) return;
    Logger::instance().write(context_.next_child(), {{"action", type_},
                                                     {"status", "failed"},
                                                     {"error", error_type(error)},
                                                     {"reason", error_text(error)}});
}

void Action::message(std::string type, Fields fields) {
    if (!Logger::instance().enabled()) return;
    Logger::instance().write(context_.next_child(),
                             {{"message", std::move(type)}, {"fields", std::move(fields)}});
}

void start_logging(std::vector<std::shared_ptr<Destination>> destinations,
                   std::optional<Fields> task_fields) {
    auto& logger = Logger::instance();
    // Destinations are registered before the root action is built, because its constructor writes
    // the "started" entry at once and start drops it while logging is disabled.
    for (auto& destination : destinations) {
        logger.add_destination(std::move(destination));
    }
    if (task_fields) {
        logger.set_root(
            std::shared_ptr<Action>(new Action(Context(), "cedar-folder:command", std::move(*task_fields))));
    }
}

void stop_logging() {
    auto& logger = Logger::instance();
    // The root must finish while the destinations are still registered, or its closing entry would
    // be lost.
    if (auto root = logger.release_root()) {
        root->finish();
    }
    logger.remove_destinations();
}

void message(std::string type, Fields fields) {
    auto& logger = Logger::instance();
    if (!logger.enabled()) {
        return;
    }
    logger.write(logger.top_level(), {{"message", std::move(type)}, {"fields", std::move(fields)}});
}

void failure(const std::exception_ptr& error, Fields fields) {
    auto& logger = Logger::instance();
    if (!logger.enabled()) {
        return;
    }
    logger.write(logger.top_level(), {{"message", "failure"},
                                      {"error", error_type(error)},
                                      {"reason", error_text(error)},
                                      {"fields", std::move(fields)}});
}

std::string error_type(const std::exception_ptr& error) {
    if (!error) {
        return "none";
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // typeid on a reference to a polymorphic class gives the dynamic type, so a
        // std::out_of_range caught here is named as such and not as std::exception.
        return demangle(typeid(e).name());
    } catch (...) {
        // For a thrown value outside the std::exception hierarchy the runtime still knows the
        // type: a thrown int gives "int".
        auto* type = abi::__cxa_current_exception_type();
        return type ? demangle(type->name()) : std::string("unknown");
    }
}

std::string error_text(const std::exception_ptr& error) {
    if (!error) {
        return "";
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace cedar::log
