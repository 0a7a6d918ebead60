#include "cli_json.hpp"

#include <boost/json.hpp>

namespace norvo_machine::cli::testing {

namespace {

namespace json = boost::json;

json::value opt(std::optional<std::string> const& v) {
    return v ? json::value(*v) : json::value(nullptr);
}

json::value opt(std::optional<Path> const& v) {
    return v ? json::value(v->string()) : json::value(nullptr);
}

json::value list(std::vector<std::string> const& v) {
    json::array a;
    for (auto const& s : v) {
        a.emplace_back(s);
    }
    return a;
}

json::object tagged(std::string_view tag, json::object fields) {
    json::object o;
    o[tag] = std::move(fields);
    return o;
}

template <class U>
json::object update_fields(U const& u) {
    json::object o;
    o["component"] = u.component;
    if constexpr (requires { u.label; }) {
        o["label"] = u.label;
        o["plist"] = u.plist.string();
    } else {
        o["unit"] = u.unit;
    }
    o["program"] = u.program.string();
    o["root"] = u.root.string();
    o["manifest"] = u.manifest.string();
    o["artifact"] = u.artifact.string();
    o["architecture"] = opt(u.architecture);
    o["transaction_id"] = u.transaction_id;
    o["journal"] = opt(u.journal);
    o["apply"] = u.apply;
    o["helper_request"] = opt(u.helper_request);
    o["launch_helper"] = u.launch_helper;
    o["launch_attempts"] = u.launch_attempts;
    o["wait_helper"] = u.wait_helper;
    o["wait_timeout_seconds"] = u.wait_timeout_seconds;
    o["updater_path"] = opt(u.updater_path);
    o["request"] = list(u.request);
    return o;
}

json::value service(ServiceCommand const& s) {
    struct V {
        json::object operator()(ServiceCommand::RenderMacos const& r) const {
            return tagged("RenderMacos", {{"component", r.component},
                                          {"label", r.label},
                                          {"output", r.output.string()},
                                          {"program", r.program.string()},
                                          {"log", r.log.string()},
                                          {"dry_run", r.dry_run},
                                          {"request", list(r.request)}});
        }

        json::object operator()(ServiceCommand::RenderMacosGeneration const& r) const {
            return tagged("RenderMacosGeneration", {{"component", r.component},
                                                    {"label", r.label},
                                                    {"output", r.output.string()},
                                                    {"launcher", r.launcher.string()},
                                                    {"root", r.root.string()},
                                                    {"executable", r.executable.string()},
                                                    {"target_args", list(r.target_args)},
                                                    {"log", r.log.string()},
                                                    {"dry_run", r.dry_run},
                                                    {"request", list(r.request)}});
        }

        json::object operator()(ServiceCommand::ReconcileMacos const& r) const {
            return tagged("ReconcileMacos", {{"component", r.component},
                                             {"label", r.label},
                                             {"plist", r.plist.string()},
                                             {"program", r.program.string()},
                                             {"apply", r.apply},
                                             {"request", list(r.request)}});
        }

        json::object operator()(ServiceCommand::UpdateMacosSingleFile const& u) const {
            return tagged("UpdateMacosSingleFile", update_fields(u));
        }

        json::object operator()(ServiceCommand::UpdateLinuxSingleFile const& u) const {
            return tagged("UpdateLinuxSingleFile", update_fields(u));
        }

        json::object operator()(ServiceCommand::ReconcileSystemd const& r) const {
            return tagged("ReconcileSystemd", {{"component", r.component},
                                               {"unit", r.unit},
                                               {"unit_file", r.unit_file.string()},
                                               {"program", r.program.string()},
                                               {"apply", r.apply},
                                               {"request", list(r.request)}});
        }
    };

    return std::visit(V{}, s.value);
}

json::value command(Command const& c) {
    struct V {
        json::object operator()(Command::Key const& k) const {
            json::value action = nullptr;
            if (k.action) {
                action =
                    tagged("Export", {{"yes", std::get<KeyAction::Export>(k.action->value).yes}});
            }
            return tagged("Key", {{"show_where", k.show_where}, {"action", action}});
        }

        json::object operator()(Command::Pair const& p) const {
            return tagged("Pair", {{"key", p.key}, {"note", p.note}});
        }

        json::object operator()(Command::Unpair const& p) const {
            return tagged("Unpair", {{"key", p.key}});
        }

        json::object operator()(Command::Pairs const&) const { return tagged("Pairs", {}); }

        json::object operator()(Command::Config const& c) const {
            struct W {
                json::object operator()(ConfigCommand::Show const& s) const {
                    return tagged("Show", {{"request", list(s.request)}});
                }

                json::object operator()(ConfigCommand::Migrate const& m) const {
                    return tagged("Migrate",
                                  {{"dry_run", m.dry_run}, {"rollback", opt(m.rollback)}});
                }

                json::object operator()(ConfigCommand::Set const& s) const {
                    return tagged("Set", {{"key", s.key}, {"value", s.value}});
                }
            };

            return tagged("Config", std::visit(W{}, c.command.value));
        }

        json::object operator()(Command::Capability const& c) const {
            struct W {
                json::object operator()(CapabilityCommand::List const& l) const {
                    return tagged("List", {{"json", l.json}});
                }

                json::object operator()(CapabilityCommand::Add const& a) const {
                    return tagged("Add", {{"file", a.file.string()}});
                }

                json::object operator()(CapabilityCommand::Approve const& a) const {
                    return tagged("Approve", {{"name", a.name}});
                }

                json::object operator()(CapabilityCommand::Revoke const& r) const {
                    return tagged("Revoke", {{"name", r.name}});
                }
            };

            return tagged("Capability", std::visit(W{}, c.command.value));
        }

        json::object operator()(Command::Expose const& e) const {
            auto const& a = e.args;
            return tagged("Expose", {{"port", a.port ? json::value(*a.port) : json::value(nullptr)},
                                     {"public", a.public_},
                                     {"name", opt(a.name)},
                                     {"list", a.list},
                                     {"stop", opt(a.stop)}});
        }

        json::object operator()(Command::Service const& s) const {
            return tagged("Service", service(s.command).as_object());
        }

        json::object operator()(Command::Control const& c) const {
            return tagged("Control", {{"call", c.call}, {"args", opt(c.args)}});
        }

        json::object operator()(Command::Update const& u) const {
            return tagged("Update", {{"check", u.check},
                                     {"status", u.status},
                                     {"now", u.now},
                                     {"from", opt(u.from)},
                                     {"again", u.again}});
        }

        json::object operator()(Command::Setup const& s) const {
            return tagged("Setup", {{"install_profile",
                                     s.install_profile ? json::value("cli") : json::value(nullptr)},
                                    {"server", opt(s.server)},
                                    {"name", opt(s.name)},
                                    {"install_code", opt(s.install_code)}});
        }

        json::object operator()(Command::Signin const& s) const {
            struct W {
                json::object operator()(SigninStep::Email const& e) const {
                    return tagged("Email", {{"email", e.email}});
                }

                json::object operator()(SigninStep::Code const& c) const {
                    return tagged("Code", {{"email", c.email}, {"code", c.code}});
                }

                json::object operator()(SigninStep::SecondFactor const& f) const {
                    return tagged("SecondFactor", {{"attempt", f.attempt}, {"code", f.code}});
                }
            };

            return tagged("Signin", std::visit(W{}, s.step.value));
        }

        json::object operator()(Command::Signout const&) const { return tagged("Signout", {}); }

        json::object operator()(Command::Uninstall const& u) const {
            return tagged("Uninstall", {{"yes", u.yes}});
        }

        json::object operator()(Command::Run const& r) const {
            return tagged("Run", {{"server", opt(r.server)},
                                  {"name", opt(r.name)},
                                  {"ca_file", opt(r.ca_file)},
                                  {"keep_sessions", r.keep_sessions},
                                  {"no_sessions", r.no_sessions},
                                  {"isolated", r.isolated}});
        }
    };

    return std::visit(V{}, c.value);
}

}  // namespace

std::string to_json(Cli const& cli) {
    json::object o;
    o["config_dir"] = opt(cli.config_dir);
    o["command"] = cli.command ? command(*cli.command) : json::value(nullptr);
    return json::serialize(o);
}

}  // namespace norvo_machine::cli::testing
