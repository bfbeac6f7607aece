# Which group each folder belongs to, and which groups a group may include.
# kestrova_check_layers() reads these tables at every configure and refuses
# an include that runs against them, or a file in a folder not placed here.
#
# Folders: one line per folder, "folder group". A folder names exactly that
# folder (its testdata/ included); "folder/**" also covers every folder below
# it. A new folder of code must get a line of its own; a line may name a
# folder that does not exist yet.
set(KESTROVA_FOLDERS
  # the ground: our own layers over the platform, and generated records
  lib/**                                    ground
  gen/googleapis/**                         ground

  # local state and secure storage
  internal/config                           state
  internal/appdirs                          state
  internal/fsutil                           state
  internal/managedprefs                     state
  internal/winpolicy                        state
  internal/secureenc                        state
  internal/cache                            state
  internal/guilog                           state
  internal/governance                       state
  internal/governedenv                      state
  # the environment lookup the companion reads its inherited PATH with
  internal/procenv                          state
  internal/updater                          state
  internal/wrapscripts                      state
  internal/genproto/cliv1                   state
  # the digests a local approval pins, below the approvals store (policy)
  internal/artifact/digest                  state

  # sign-in and credentials
  internal/auth                             signin
  internal/secrets                          signin
  internal/clustercreds                     signin
  internal/claudeauth                       signin
  internal/codexlogin                       signin
  internal/claudeusage                      signin
  internal/codexusage                       signin
  internal/embedded/gcpauth                 signin
  internal/embedded/kubeclient              signin

  # policy, data-loss prevention and sync
  internal/policy                           policy
  internal/localdlp                         policy
  internal/localapproval                    policy
  internal/toolrouter                       policy
  internal/sync                             policy
  gen/platform/policy/v1                    policy

  # the provider runtime and the built-in providers' shared base
  # what governs an agent: the table every road asks, and the kernel's guard
  internal/agentguard                       providers
  internal/provider                         providers
  internal/provider/local                   providers
  internal/provider/remote                  providers
  internal/provider/mcphttp                 providers
  internal/store                            providers
  internal/embedded                         providers
  internal/embedded/pathx                   providers

  # sessions, memory and artifacts
  internal/sessions                         sessions
  internal/memory                           sessions
  internal/artifact                         sessions
  internal/artifactpublish                  sessions
  internal/embedded/sessions                sessions
  internal/embedded/memory                  sessions

  # developer tools
  internal/embedded/git                     devtools
  internal/embedded/shell                   devtools
  internal/embedded/utilities               devtools

  # skills, filesystem and browser tools
  internal/skills                           workspace
  internal/embedded/skills                  workspace
  internal/embedded/filesystem              workspace
  internal/embedded/playwright              workspace

  # the gateway: its road, and its start-up above the road
  internal/gateway                          gateway
  internal/serverstatus                     gateway
  internal/gateway/start                    gatewaystart

  # agent launch and governed model access
  internal/launch                           launch
  internal/harness                          launch
  internal/runtimecaps                      launch
  internal/clientcaps                       launch
  internal/clauderun                        launch
  internal/codexrun                         launch
  internal/broker                           launch
  internal/gatewaycred                      launch
  internal/proxyreport                      launch
  internal/usagecapture                     launch
  internal/subscriber                       launch

  # desktop integrations
  internal/desktop                          desktop
  internal/desktopruntime                   desktop
  internal/egressprobe                      desktop

  # local MCP packages
  internal/mcppackage                       packages

  # the desktop companion
  internal/gui                              companion

  # Kubernetes tools
  internal/embedded/kubernetes              kubernetes

  # GitHub tools
  internal/embedded/github                  github

  # what the Google Cloud tools share
  internal/embedded/gcloud_frame            gcloudkit

  # Google Cloud tools: core services
  internal/embedded/gcloud                  gcloud
  internal/embedded/gcloud_compute          gcloud
  internal/embedded/gcloud_iam              gcloud
  internal/embedded/gcloud_resource_manager gcloud
  internal/embedded/gcloud_secret_manager   gcloud
  internal/embedded/gcloud_storage          gcloud

  # Google Cloud tools: data and operations
  internal/embedded/gcloud_artifact_registry gclouddata
  internal/embedded/gcloud_backupdr         gclouddata
  internal/embedded/gcloud_bigquery         gclouddata
  internal/embedded/gcloud_observability    gclouddata
  internal/embedded/gcloud_pubsub           gclouddata

  # database tools
  internal/embedded/sql                     databases
  internal/embedded/postgresql              databases
  internal/embedded/cnpg                    databases

  # deployment tools
  internal/embedded/argocd                  deploy
  internal/embedded/awscli                  deploy
  internal/embedded/docker                  deploy
  internal/embedded/terraform               deploy
  internal/dockerhost                       deploy

  # the registry that lists every built-in provider by name
  internal/embedded/modules                 catalog

  # the command tree, in rooms: what the rooms share, the desktop sessions'
  # common ground, the device policies' targets, serve and run, Codex
  # Desktop, Kilo, Claude Desktop, the device-policy commands, local-mcp,
  # the command files at the root, and the fixtures of the tree's tests
  cli/common                                clicommon
  cli/desktopcommon                         clidesktop
  cli/policytargets                         clipolicytargets
  cli/serve                                 cliserve
  cli/run                                   clirun
  cli/codexdesktop                          clicodexdesktop
  cli/kilo                                  clikilo
  cli/claudedesktop                         cliclaudedesktop
  cli/policies                              clipolicies
  cli/localmcp                              clilocalmcp
  cli                                       cli
  cli/notices                               cli
  cli/testkit                               clitestkit
  # the programs
  cmd/kestrova                              programs
  cmd/kestrova-gui                          programs

  # fakes of outside services, for tests only
  test/platform/cc                          fixtures
  test/kubeapi/cc                           fixtures
  test/dockerengine/cc                      fixtures
  test/argocd/cc                            fixtures
  test/github/cc                            fixtures
  test/gcp/cc                               fixtures
  test/desktop                              fixtures

  bench/**                                  bench
)

# Groups in order: "group: what it needs". A file may include files of its
# own group and of every group its group needs, and of what those need in
# turn; a group names only groups above it in this list. A group marked
# "tests" may be included by test code only (see KESTROVA_TEST_FILES).
set(KESTROVA_GROUPS
  "ground:"
  "state: ground"
  "signin: state"
  "policy: state signin"
  "providers: state signin policy"
  "sessions: state providers"
  "devtools: providers"
  "workspace: providers"
  "kubernetes: signin providers"
  "github: providers"
  "gcloudkit: signin providers"
  "gcloud: gcloudkit"
  "gclouddata: gcloudkit"
  "databases: signin providers"
  "deploy: providers"
  # Every built-in provider, by name, for the start-up and the commands.
  "catalog: devtools workspace sessions kubernetes github gcloud gclouddata databases deploy"
  "gateway: state signin policy providers sessions devtools workspace"
  # What assembles a gateway may include the road; the road never includes it.
  "gatewaystart: gateway catalog"
  # The command tree stays on top, so what launch needs of it is what the
  # command tree itself needs below it.
  "launch: gateway"
  "desktop: launch"
  "packages: providers sessions gateway"
  # It starts kestrova for the desktop sessions instead of including it.
  "companion: state signin policy sessions gateway desktop"
  "fixtures tests: ground"
  # The command tree's rooms, lowest first; the command files at cli/'s root
  # sit above every room, and no room includes them.
  "clicommon: state signin"
  "clidesktop: clicommon launch desktop"
  # Which user a device policy is for; the Claude Desktop launch reads the
  # policy it installed with it.
  "clipolicytargets: clicommon launch"
  "cliserve: clidesktop gatewaystart"
  "clirun: clidesktop launch"
  "clicodexdesktop: clirun clidesktop"
  "clikilo: clicodexdesktop clirun clidesktop"
  "cliclaudedesktop: clirun clidesktop clipolicytargets"
  "clipolicies: cliclaudedesktop clicodexdesktop clirun clipolicytargets"
  "clilocalmcp: cliserve packages"
  "cli: clirun clicodexdesktop clikilo cliclaudedesktop clipolicies cliserve clilocalmcp gatewaystart launch desktop packages catalog"
  # Fixtures of the tree's tests: the built program under the fake platform,
  # and the whole tree run in-process.
  "clitestkit tests: cli fixtures"
  "programs: cli companion"
  "bench: programs fixtures"
)

# Test code: what these match (a path from the top of the tree) may also
# include the groups marked "tests". It obeys the order otherwise.
set(KESTROVA_TEST_FILES
  "(_test|_fuzz|_suite|_fixture|_test_util|_test_server)\\.(cc|h)$|/(test|fake)_[^/]*$|/testdata/")

# Includes that run against the order, each with why. "file or folder" may
# include "folder or group". The ones marked "to mend" are back-arrows of
# today that are to go; the others are meant.
set(KESTROVA_INCLUDE_EXCEPTIONS
  # A suite run against each Google Cloud provider: it drives them through
  # the providers' common contract.
  test/gcp/cc/provider_peer_suite.h internal/embedded

  # The skills catalogue's test reads the real registry's tool lists.
  internal/embedded/skills/catalogue_test.cc internal/embedded/modules
  # to mend: sync verifies and downloads the artifacts it lists.
  internal/sync internal/artifact
  # to mend: the session tools count the desktop's personal sessions.
  internal/embedded/sessions internal/desktop
  # to mend: the storage insights query BigQuery's records.
  internal/embedded/gcloud_storage/insights.cc internal/embedded/gcloud_bigquery
  # to mend: transfers confine local paths with the filesystem tools' rule.
  internal/embedded/gcloud_storage/transfer.cc internal/embedded/filesystem
  # to mend: the plan and variables files are confined with the filesystem tools' rule.
  internal/embedded/terraform/terraform.cc internal/embedded/filesystem
  # to mend: Claude's sandbox allows the Docker sockets dockerhost finds.
  internal/clientcaps internal/dockerhost
)
