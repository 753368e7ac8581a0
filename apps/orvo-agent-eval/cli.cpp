#include "cli.hpp"

#include <cstdio>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace ov::eval::app {
namespace {

constexpr const char* kProgramName = "orvo-agent-eval";
constexpr const char* kAbout = "Standalone deterministic capability evaluation runner for Orvo Agent";
constexpr const char* kRootHelp = "Repository root. Defaults to walking upward from the current directory";

// A parse result that lacks a piece the tree should have required. The tree rejects such
// input first; this keeps a broken tree from running a command with an empty value.
class MissingPiece : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string required_value(const CLI::Option* option, const std::string& value, const char* field) {
  if (option->count() == 0) {
    throw MissingPiece(std::string("the following required argument was not provided: ") + field);
  }
  return value;
}

std::optional<std::filesystem::path> optional_path(const CLI::Option* option, const std::string& value) {
  if (option->count() == 0) return std::nullopt;
  return std::filesystem::path(value);
}

EvalTier to_tier(const std::string& text) { return ov::eval_spec::parse_eval_tier(text); }

PlanFormat to_plan_format(const std::string& text) {
  return text == "github" ? PlanFormat::Github : PlanFormat::Json;
}

// Exposes the usage line that CLI11's formatter builds for its help page.
class UsageFormatter : public CLI::Formatter {
 public:
  using CLI::Formatter::make_usage;
};

// The deepest subcommand the parser had entered when it failed (the program itself when none).
const CLI::App* innermost(const CLI::App& app) {
  const CLI::App* current = &app;
  for (;;) {
    const auto selected = current->get_subcommands();
    if (selected.empty()) return current;
    current = selected.front();
  }
}

std::string full_name(const CLI::App* app) {
  std::string name = app->get_name();
  for (const CLI::App* parent = app->get_parent(); parent != nullptr; parent = parent->get_parent()) {
    name = parent->get_name() + " " + name;
  }
  return name;
}

std::string usage_error(const CLI::App& app, const std::string& message) {
  const CLI::App* failing = innermost(app);
  std::string text = "error: " + message + "\n\n";
  text += UsageFormatter().make_usage(failing, full_name(failing));
  text += "\nFor more information, try '--help'.\n";
  return text;
}

// The first word that stands where the subcommand belongs, when it names none. CLI11 would
// take it for a stray argument and only complain that no subcommand was given.
std::optional<std::string> unknown_subcommand(const CLI::App& app, const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--root") {
      ++i;  // its value
      continue;
    }
    if (word.rfind("--root=", 0) == 0) continue;
    if (word.rfind("-", 0) == 0) return std::nullopt;  // options are CLI11's to judge
    for (const CLI::App* sub : app.get_subcommands({})) {
      if (sub->get_name() == word) return std::nullopt;
    }
    return word;
  }
  return std::nullopt;
}

// Every option value below is a string captured by CLI11; the conversion into Cli
// happens after a successful parse, so each subcommand's variables live here.
struct Values {
  std::string root;
  std::string plan_tier, plan_ref, plan_output, plan_format = "json";
  std::string run_plan, run_suite, run_shard, run_output;
  std::string agg_plan, agg_output, agg_summary, agg_waiver;
  std::vector<std::string> agg_inputs;
  std::string ver_evidence, ver_ref, ver_tier, ver_tag;
  bool ver_allow_local = false;
  std::string case_plan, case_suite, case_id, case_output;
  std::vector<std::string> help_topics;
};

}  // namespace

std::variant<Cli, CommandLineStop> parse_command_line(const std::vector<std::string>& args) {
  CLI::App app{kAbout, kProgramName};
  app.set_version_flag("-V,--version", std::string(kProgramName) + " " + OV_VERSION,
                       "Print version");
  app.set_help_flag("-h,--help", "Print help");
  app.require_subcommand(1);
  // Subcommands hand options they do not know to the program, so that the global --root
  // is accepted after the subcommand name as well as before it.
  app.fallthrough();

  Values v;
  CLI::Option* root = app.add_option("--root", v.root, kRootHelp)->type_name("ROOT");
  const std::vector<std::string> tiers{"weekly", "release"};

  CLI::App* validate = app.add_subcommand(
      "validate", "Validate all committed eval schemas, policies, manifests, and assets");

  CLI::App* plan = app.add_subcommand(
      "plan", "Build an immutable execution plan for one policy tier and git ref");
  CLI::Option* plan_tier = plan->add_option("--tier", v.plan_tier)->type_name("TIER")
                               ->required()->check(CLI::IsMember(tiers));
  CLI::Option* plan_ref = plan->add_option("--ref", v.plan_ref)->type_name("REFERENCE")->required();
  CLI::Option* plan_output = plan->add_option("--output", v.plan_output)->type_name("OUTPUT");
  plan->add_option("--format", v.plan_format)->type_name("FORMAT")
      ->check(CLI::IsMember({"json", "github"}))->capture_default_str();

  CLI::App* run = app.add_subcommand("run", "Run one suite shard with per-case subprocess isolation");
  CLI::Option* run_plan = run->add_option("--plan", v.run_plan)->type_name("PLAN")->required();
  CLI::Option* run_suite = run->add_option("--suite", v.run_suite)->type_name("SUITE")->required();
  CLI::Option* run_shard = run->add_option("--shard", v.run_shard,
                                           "One-based shard in the form i/n, for example 1/4")
                               ->type_name("SHARD")->required();
  CLI::Option* run_output = run->add_option("--output", v.run_output)->type_name("OUTPUT")->required();

  CLI::App* aggregate = app.add_subcommand(
      "aggregate", "Aggregate shard outputs into release evidence and Markdown summary");
  CLI::Option* agg_plan = aggregate->add_option("--plan", v.agg_plan)->type_name("PLAN")->required();
  // One path per occurrence; repeated occurrences collect in command-line order.
  CLI::Option* agg_inputs = aggregate->add_option("--inputs", v.agg_inputs)->type_name("INPUTS")
                                ->required()->expected(1)->allow_extra_args(false)
                                ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  CLI::Option* agg_output = aggregate->add_option("--output", v.agg_output)->type_name("OUTPUT")->required();
  CLI::Option* agg_summary = aggregate->add_option("--summary", v.agg_summary)->type_name("SUMMARY")->required();
  CLI::Option* agg_waiver = aggregate->add_option("--waiver", v.agg_waiver)->type_name("WAIVER");

  CLI::App* verify = app.add_subcommand(
      "verify-evidence", "Verify evidence against the current policy, suites, commit, and waiver");
  CLI::Option* ver_evidence = verify->add_option("--evidence", v.ver_evidence)->type_name("EVIDENCE")->required();
  CLI::Option* ver_ref = verify->add_option("--ref", v.ver_ref)->type_name("REFERENCE")->required();
  CLI::Option* ver_tier = verify->add_option("--tier", v.ver_tier)->type_name("TIER")
                              ->required()->check(CLI::IsMember(tiers));
  CLI::Option* ver_tag = verify->add_option("--tag", v.ver_tag)->type_name("TAG");
  // Hidden from help (empty group): release workflows never pass it.
  verify->add_flag("--allow-local", v.ver_allow_local,
                   "Test-only/local inspection escape hatch; release workflows omit it")
      ->group("");

  // The real-model `model` command group attaches here, as the sixth subcommand, once it
  // is built; until then `model` is an unknown subcommand like any other.

  // Hidden (empty group): started only by `run` for its per-case child.
  CLI::App* run_case = app.add_subcommand("_run-case", "")->group("");
  CLI::Option* case_plan = run_case->add_option("--plan", v.case_plan)->type_name("PLAN")->required();
  CLI::Option* case_suite = run_case->add_option("--suite", v.case_suite)->type_name("SUITE")->required();
  CLI::Option* case_id = run_case->add_option("--case", v.case_id)->type_name("CASE")->required();
  CLI::Option* case_output = run_case->add_option("--output", v.case_output)->type_name("OUTPUT")->required();

  CLI::App* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("subcommand", v.help_topics)->type_name("COMMAND");

  // --root belongs to the program but is accepted after every subcommand too; say so in
  // each subcommand's help, which CLI11 would otherwise show without it.
  for (CLI::App* sub : {validate, plan, run, aggregate, verify, run_case}) {
    sub->footer(fmt::format("Global options:\n  {:<28}{}", "--root ROOT", kRootHelp));
  }

  if (args.size() <= 1) return CommandLineStop{2, "", app.help()};
  if (auto unknown = unknown_subcommand(app, args)) {
    return CommandLineStop{2, "", usage_error(app, "the subcommand '" + *unknown + "' wasn't recognized")};
  }

  // CLI11 wants the arguments without the program name, last one first.
  std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    app.failure_message([](const CLI::App*, const CLI::Error&) { return std::string(); });
    const int code = app.exit(e, out, err);
    if (code == 0) return CommandLineStop{0, out.str(), ""};
    return CommandLineStop{2, "", usage_error(app, e.what())};
  }

  try {
    if (help->parsed()) {
      const CLI::App* topic = &app;
      for (const std::string& name : v.help_topics) {
        const CLI::App* next = nullptr;
        for (const CLI::App* sub : topic->get_subcommands({})) {
          if (sub->get_name() == name) next = sub;
        }
        if (next == nullptr) {
          return CommandLineStop{2, "", usage_error(app, "the subcommand '" + name + "' wasn't recognized")};
        }
        topic = next;
      }
      // App::help() would describe the selected `help` subcommand itself; ask the formatter.
      return CommandLineStop{0, topic->get_formatter()->make_help(topic, full_name(topic), CLI::AppFormatMode::Normal),
                             ""};
    }

    Cli cli;
    if (root->count() > 0) cli.root = std::filesystem::path(v.root);
    if (validate->parsed()) {
      cli.command = ValidateCommand{};
    } else if (plan->parsed()) {
      PlanCommand c;
      c.tier = to_tier(required_value(plan_tier, v.plan_tier, "tier"));
      c.reference = required_value(plan_ref, v.plan_ref, "reference");
      c.output = optional_path(plan_output, v.plan_output);
      c.format = to_plan_format(v.plan_format);
      cli.command = c;
    } else if (run->parsed()) {
      RunCommand c;
      c.plan = required_value(run_plan, v.run_plan, "plan");
      c.suite = required_value(run_suite, v.run_suite, "suite");
      c.shard = required_value(run_shard, v.run_shard, "shard");
      c.output = required_value(run_output, v.run_output, "output");
      cli.command = c;
    } else if (aggregate->parsed()) {
      AggregateCommand c;
      c.plan = required_value(agg_plan, v.agg_plan, "plan");
      if (agg_inputs->count() == 0 || v.agg_inputs.empty()) {
        throw MissingPiece("the following required argument was not provided: inputs");
      }
      c.inputs.assign(v.agg_inputs.begin(), v.agg_inputs.end());
      c.output = required_value(agg_output, v.agg_output, "output");
      c.summary = required_value(agg_summary, v.agg_summary, "summary");
      c.waiver = optional_path(agg_waiver, v.agg_waiver);
      cli.command = c;
    } else if (verify->parsed()) {
      VerifyEvidenceCommand c;
      c.evidence = required_value(ver_evidence, v.ver_evidence, "evidence");
      c.reference = required_value(ver_ref, v.ver_ref, "reference");
      c.tier = to_tier(required_value(ver_tier, v.ver_tier, "tier"));
      if (ver_tag->count() > 0) c.tag = v.ver_tag;
      c.allow_local = v.ver_allow_local;
      cli.command = c;
    } else if (run_case->parsed()) {
      RunCaseCommand c;
      c.plan = required_value(case_plan, v.case_plan, "plan");
      c.suite = required_value(case_suite, v.case_suite, "suite");
      c.case_id = required_value(case_id, v.case_id, "case");
      c.output = required_value(case_output, v.case_output, "output");
      cli.command = c;
    } else {
      throw MissingPiece("a subcommand is required but one was not provided");
    }
    return cli;
  } catch (const MissingPiece& e) {
    return CommandLineStop{2, "", usage_error(app, e.what())};
  }
}

Cli parse_cli(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  auto result = parse_command_line(args);
  if (auto* cli = std::get_if<Cli>(&result)) return std::move(*cli);
  const auto& stop = std::get<CommandLineStop>(result);
  std::fwrite(stop.standard_output.data(), 1, stop.standard_output.size(), stdout);
  std::fwrite(stop.standard_error.data(), 1, stop.standard_error.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  throw CommandLineExit(stop.status);
}

}  // namespace ov::eval::app
