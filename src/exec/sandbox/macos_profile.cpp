/*
 * Turns a profile into sandbox rules and into a command line that starts a program under them.
 * `command` drives the work: it refuses relative paths, resolves the rest, checks the launcher,
 * then has `render` append the profile's own rules to the fixed base. The order of the appended
 * lines carries meaning, because the last rule that matches an operation decides it. Caller paths
 * pass through `quoted` before they enter the text, so none can end its string early and add
 * rules. Failures come back as `SandboxError` values, and no partial text is returned.
 */
#include "exec/sandbox/macos_profile.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <sys/stat.h>

#include "base/quoted.hpp"
#include "base/utf8.hpp"

namespace norvo_exec::sandbox {

namespace fs = std::filesystem;

namespace {

// Lossy on purpose: the path may not be UTF-8, and the message must still be printable text.
std::string display(fs::path const& p) { return norvo_base::utf8::lossy(p.native()); }

// The path in double quotes with control characters (C0 and C1), quotes and backslashes
// escaped, as messages show a path that the profile cannot hold.
std::string escaped(std::string const& s) { return norvo_base::quoted(s, norvo_base::C1::escaped); }

SandboxError bad(std::string text) {
    return SandboxError{SandboxErrorKind::BadProfile, std::move(text)};
}

// An entry that starts with "prefix:" opens every name beginning with the rest of it; the others
// match one exact name. `make_base` strips the marker.
constexpr char const* sysctl_names[] = {
    "hw.activecpu",
    "hw.busfrequency_compat",
    "hw.byteorder",
    "hw.cacheconfig",
    "hw.cachelinesize_compat",
    "hw.cpufamily",
    "hw.cpufrequency_compat",
    "hw.cputype",
    "hw.l1dcachesize_compat",
    "hw.l1icachesize_compat",
    "hw.l2cachesize_compat",
    "hw.l3cachesize_compat",
    "hw.logicalcpu_max",
    "hw.machine",
    "hw.model",
    "hw.memsize",
    "hw.ncpu",
    "hw.nperflevels",
    "prefix:hw.optional.arm.",
    "prefix:hw.optional.armv8_",
    "hw.packages",
    "hw.pagesize_compat",
    "hw.pagesize",
    "hw.physicalcpu",
    "hw.physicalcpu_max",
    "hw.logicalcpu",
    "hw.cpufrequency",
    "hw.tbfrequency_compat",
    "hw.vectorunit",
    "machdep.cpu.brand_string",
    "kern.argmax",
    "kern.hostname",
    "kern.maxfilesperproc",
    "kern.maxproc",
    "kern.osproductversion",
    "kern.osrelease",
    "kern.ostype",
    "kern.osvariant_status",
    "kern.osversion",
    "kern.secure_kernel",
    "kern.sysv.semmns",
    "kern.usrstack64",
    "kern.version",
    "sysctl.proc_cputype",
    "vm.loadavg",
    "prefix:hw.perflevel",
    "prefix:kern.proc.pgrp.",
    "prefix:kern.proc.pid.",
    "prefix:net.routetable.",
};

// Starts from a denial of everything, so whatever a child needs has to be allowed here or in
// `render`. No caller data enters this text, which is why nothing in it is escaped.
std::string make_base() {
    std::string b;
    b += "(deny default)\n";
    b += "; children inherit the profile\n";
    b += "(allow process-exec process-fork)\n";
    b += "(allow signal (target same-sandbox))\n";
    b += "(allow process-info* (target same-sandbox))\n";
    b += "(allow file-write-data (require-all (path \"/dev/null\") (vnode-type "
         "CHARACTER-DEVICE)))\n";
    b += "(allow sysctl-read";
    for (std::string_view n : sysctl_names) {
        if (n.starts_with("prefix:")) {
            // 7 is the length of "prefix:", so "prefix:hw.perflevel" becomes (sysctl-name-prefix
            // "hw.perflevel").
            b += fmt::format("\n  (sysctl-name-prefix \"{}\")", n.substr(7));
        } else {
            b += fmt::format("\n  (sysctl-name \"{}\")", n);
        }
    }
    b += ")\n";
    b += "; a read that the kernel counts as a write\n";
    b += "(allow sysctl-write (sysctl-name \"kern.grade_cputype\"))\n";
    b += "(allow iokit-open (iokit-registry-entry-class \"RootDomainUserClient\"))\n";
    b += "; user and group look-ups\n";
    b += "(allow mach-lookup (global-name \"com.apple.system.opendirectoryd.libinfo\"))\n";
    b += "(allow ipc-posix-sem)\n";
    b += "(allow ipc-posix-shm-read-data ipc-posix-shm-write-create ipc-posix-shm-write-unlink\n";
    b += "  (ipc-posix-name-regex #\"^/__KMP_REGISTERED_LIB_[0-9]+$\"))\n";
    b += "(allow mach-lookup (global-name \"com.apple.PowerManagement.control\"))\n";
    b += "(allow pseudo-tty)\n";
    b += "(allow file-read* file-write* file-ioctl (literal \"/dev/ptmx\"))\n";
    b += "(allow file-read* file-write*\n";
    b += "  (require-all (regex #\"^/dev/ttys[0-9]+\") (extension \"com.apple.sandbox.pty\")))\n";
    b += "; terminals opened before the sandbox started lack the extension\n";
    b += "(allow file-ioctl (regex #\"^/dev/ttys[0-9]+\"))\n";
    return b;
}

// Makes a path match only itself inside a regex: "/a/b.db" becomes "/a/b\.db", which no longer
// matches "/a/bxdb". Backslashes and double quotes are not handled here, so the text must have
// passed `quoted` first.
std::string regex_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::string_view(".^$|?*+()[]{}").find(c) != std::string_view::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// Looked up by name in one rule that `render` adds whatever the network setting is.
constexpr char const* mach_services[] = {
    "com.apple.bsd.dirhelper",
    "com.apple.system.opendirectoryd.membership",
    "com.apple.SecurityServer",
    "com.apple.securityd.xpc",
    "com.apple.trustd.agent",
    "com.apple.ocspd",
    "com.apple.system.notification_center",
    "com.apple.system.logger",
};

}  // namespace

std::expected<void, SandboxError> check_absolute(Profile const& profile) {
    auto check = [](fs::path const& p) -> std::expected<void, SandboxError> {
        if (p.native().empty() || p.native()[0] != '/') {
            return std::unexpected(bad(fmt::format("{} is not an absolute path", display(p))));
        }
        return {};
    };
    for (auto const* list : {&profile.write, &profile.deny_read, &profile.read}) {
        for (auto const& p : *list) {
            if (auto r = check(p); !r) {
                return r;
            }
        }
    }
    if (profile.replace_file) {
        return check(*profile.replace_file);
    }
    return {};
}

namespace macos {

// Built on the first call and kept for the life of the process, so the reference stays valid and
// later renders only copy the text.
std::string const& base_rules() {
    static std::string const base = make_base();
    return base;
}

std::expected<std::string, SandboxError> quoted(fs::path const& path) {
    auto const& s = path.native();
    // Validity comes first because the scan below recognises C1 characters by their two-byte UTF-8
    // form.
    if (!norvo_base::utf8::is_valid(s)) {
        return std::unexpected(bad(fmt::format("{} is not UTF-8", display(path))));
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        bool c1 = c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                  static_cast<unsigned char>(s[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || c1 || c == '"' || c == '\\') {
            return std::unexpected(
                bad(fmt::format("{} has a character the profile cannot hold", escaped(s))));
        }
    }
    return "\"" + s + "\"";
}

// The first path that cannot be quoted fails the whole list. An empty list gives an empty string,
// which callers must not put into a rule that has no other filter.
std::expected<std::string, SandboxError> subpaths(std::vector<fs::path> const& paths) {
    std::string out;
    for (auto const& p : paths) {
        auto q = quoted(p);
        if (!q) {
            return std::unexpected(q.error());
        }
        out += " (subpath " + *q + ")";
    }
    return out;
}

std::expected<std::string, SandboxError> render(Profile const& profile) {
    std::string t = "(version 1)\n";
    t += base_rules();
    t += "\n; norvo_exec::sandbox\n";
    t += "(allow file-read* file-test-existence)\n";
    // A rule without a filter applies to everything, so an empty list must add no line: a bare
    // (deny file-read*) would block every read. The deny has to follow the general allow above to
    // override it.
    if (!profile.deny_read.empty()) {
        auto denied = subpaths(profile.deny_read);
        if (!denied) {
            return std::unexpected(denied.error());
        }
        t += "(deny file-read*" + *denied + ")\n";
        // Writable paths are reopened along with the readable ones, since a folder the child may
        // write must also be readable when it lies in a denied one.
        std::vector<fs::path> again = profile.read;
        again.insert(again.end(), profile.write.begin(), profile.write.end());
        if (!again.empty()) {
            auto allowed = subpaths(again);
            if (!allowed) {
                return std::unexpected(allowed.error());
            }
            t += "(allow file-read* file-test-existence" + *allowed + ")\n";
            // Programs that walk a path examine each parent folder, and the deny covers those too.
            // With /home/u denied and /home/u/proj/src readable, /home/u/proj and /home/u are
            // collected but /home is not, as it was never denied. They get metadata only, so their
            // contents stay unlisted.
            std::vector<fs::path> ancestors;
            for (auto const& p : again) {
                for (auto a = p.parent_path();; a = a.parent_path()) {
                    bool under = std::any_of(profile.deny_read.begin(), profile.deny_read.end(),
                                             [&](fs::path const& d) { return starts_with(a, d); });
                    if (under &&
                        std::find(ancestors.begin(), ancestors.end(), a) == ancestors.end()) {
                        ancestors.push_back(a);
                    }
                    // The root is its own parent, and so is an empty path, which ends the climb in
                    // both cases.
                    if (a == a.parent_path()) {
                        break;
                    }
                }
            }
            std::sort(ancestors.begin(), ancestors.end());
            if (!ancestors.empty()) {
                std::string literals;
                for (auto const& a : ancestors) {
                    auto q = quoted(a);
                    if (!q) {
                        return std::unexpected(q.error());
                    }
                    literals += " (literal " + *q + ")";
                }
                t += "(allow file-read-metadata" + literals + ")\n";
            }
        }
    }
    auto writable = subpaths(profile.write);
    if (!writable) {
        return std::unexpected(writable.error());
    }
    // The two fixed filters keep this rule narrow even when the profile has no writable path.
    t += "(allow file-write*" + *writable + " (literal \"/dev/null\") (regex #\"^/dev/fd/\"))\n";
    t += "(allow file-ioctl (regex #\"^/dev/fd/\"))\n";
    if (profile.replace_file) {
        auto q = quoted(*profile.replace_file);
        if (!q) {
            return std::unexpected(q.error());
        }
        // Besides the file itself, this opens sibling names made of its path and a suffix, such as
        // /x/a.json.sb-1f-Ab3 for /x/a.json. `quoted` has already accepted the same path above, as
        // `regex_escaped` requires.
        t += "(allow file-write* (literal " + *q + ") (regex #\"^" +
             regex_escaped(profile.replace_file->native()) + "\\.sb-[0-9a-f]+-[A-Za-z0-9]+$\"))\n";
        t += "(allow sysctl-read (sysctl-name \"security.mac.sandbox.sentinel\"))\n";
    }
    t += "(allow mach-lookup";
    for (auto const* s : mach_services) {
        t += fmt::format(" (global-name \"{}\")", s);
    }
    t += ")\n";
    t += "(allow system-socket (require-all (socket-domain AF_SYSTEM) (socket-protocol 2)))\n";
    // Stands before the switch, so Unix sockets work in all three network modes, `Off` included.
    t += "(allow network* (local unix-socket) (remote unix-socket))\n";
    switch (profile.network.kind) {
        case Network::Kind::Open:
            t += "(allow network*)\n";
            t += "(allow mach-lookup (global-name "
                 "\"com.apple.SystemConfiguration.DNSConfiguration\") "
                 "(global-name \"com.apple.SystemConfiguration.configd\") (global-name "
                 "\"com.apple.networkd\"))\n";
            break;
        case Network::Kind::Localhost:
            // Port 8080 gives (remote ip "localhost:8080"), outbound only.
            t += fmt::format("(allow network-outbound (remote ip \"localhost:{}\"))\n",
                             profile.network.port);
            break;
        case Network::Kind::Off:
            // Adds nothing: the default denial already covers IP traffic.
            break;
    }
    return t;
}

std::expected<SpawnSpec, SandboxError> command(Profile const& profile, std::string const& program,
                                               std::vector<std::string> const& args,
                                               fs::path const& launcher) {
    // Must precede `canonical`, because realpath would resolve a relative path against this
    // process's current folder and hide the mistake.
    if (auto r = check_absolute(profile); !r) {
        return std::unexpected(r.error());
    }
    // The rules are matched against resolved paths. On macOS /tmp is a link to /private/tmp, so a
    // rule naming /tmp would match nothing.
    auto canonical = profile.canonical();

    struct stat st {};

    // Reported as `Unavailable`, not `BadProfile`, so a caller can tell a machine without the
    // launcher from a faulty profile. A link to a regular file is accepted, since stat follows it.
    if (::stat(launcher.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::unexpected(SandboxError{SandboxErrorKind::Unavailable,
                                            fmt::format("{} is missing", launcher.native())});
    }
    auto text = render(canonical);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto spec = SpawnSpec::make(launcher.native());
    // The order is the launcher's own: its option, the profile text, then the program and its
    // arguments.
    spec.args = {"-p", *text, program};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    return spec;
}

}  // namespace macos

}  // namespace norvo_exec::sandbox
