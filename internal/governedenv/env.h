// Reduces a process environment to what a governed child may see: cloud
// credentials, tokens and proxy settings of the user stay behind.
//
//   proc_env = governedenv::Filter(environ_as_list);   // shell provider
//   agent_env = governedenv::Scrub(env);               // launchers
//
// All functions are pure apart from Filter's reading of the two control
// variables and its once-per-process diagnostic; safe from any thread,
// except BlankLaunchSecretsInProcess (setenv: call it before threads start).
#ifndef KESTROVA_INTERNAL_GOVERNEDENV_ENV_H_
#define KESTROVA_INTERNAL_GOVERNEDENV_ENV_H_

#include <string>
#include <vector>

namespace kestrova::governedenv {

using Env = std::vector<std::string>;  // "NAME=value" entries in process order

// True when KESTROVA_GOVERNED_RUN is exactly "1".
bool IsGoverned();

// The environment for a child of the gateway: unchanged outside a governed
// run; with mode "inherit" the launch secrets blanked; otherwise scrubbed
// and marked governed.
Env Filter(const Env& env);
// Only the allowed entries.
Env Scrub(const Env& env);
// The allowed entries plus, on Linux, the desktop-session entries.
Env ScrubDesktop(const Env& env);

// The per-launch secrets a governed launch hands its agent (the broker
// secret in ANTHROPIC_AUTH_TOKEN among them): the agent needs them, the
// gateway and everything it runs must not see them.
const std::vector<std::string>& LaunchSecretNames();
// Every entry of a launch secret with its value emptied (one entry per
// name, at the place of the first); other entries unchanged.
Env BlankLaunchSecrets(const Env& env);
// The same for this process's own environment, so that every child it
// starts afterwards inherits them empty. For `serve` in a governed run, at
// start before any thread.
void BlankLaunchSecretsInProcess();

}  // namespace kestrova::governedenv

#endif  // KESTROVA_INTERNAL_GOVERNEDENV_ENV_H_
