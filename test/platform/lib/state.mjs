// The fake's data: organisations, users, clients, inventories, policies and
// the switches tests flip. defaultState() is what a start or a reset gives;
// the admin interface deep-merges changes into it.
import { createHash } from 'node:crypto';

function digest(server) {
  const { binding_digest: _, ...rest } = server;
  return createHash('sha256').update(JSON.stringify(rest)).digest('hex');
}

function withDigest(server) {
  return { ...server, binding_digest: digest(server) };
}

function routerTools() {
  return {
    github: [
      { tool_name: 'list_issues', readable_name: 'List issues', short_description: 'List the issues of a repository',
        description: 'List the open issues of a GitHub repository.', crud_operation: 'read', risk_level: 1,
        inputSchema: { type: 'object', properties: { repo: { type: 'string' } }, required: ['repo'] } },
      { tool_name: 'create_issue', readable_name: 'Create issue', short_description: 'Open a new issue',
        description: 'Open a new issue in a GitHub repository.', crud_operation: 'create', risk_level: 2,
        write_operation: 'create', preview_template: 'Create issue {{title}} in {{repo}}',
        inputSchema: { type: 'object', properties: { repo: { type: 'string' }, title: { type: 'string' } }, required: ['repo', 'title'] } },
      { tool_name: 'delete_repo', readable_name: 'Delete repository', short_description: 'Delete a repository',
        description: 'Delete a GitHub repository for good.', crud_operation: 'delete', risk_level: 5,
        write_operation: 'delete', preview_template: 'Delete repository {{repo}}',
        inputSchema: { type: 'object', properties: { repo: { type: 'string' } }, required: ['repo'] } },
    ],
    linear: [
      { tool_name: 'list_tickets', readable_name: 'List tickets', short_description: 'List the tickets of a team',
        description: 'List the open tickets of a Linear team.', crud_operation: 'read', risk_level: 1,
        inputSchema: { type: 'object', properties: { team: { type: 'string' } } } },
      { tool_name: 'create_ticket', readable_name: 'Create ticket', short_description: 'Create a ticket',
        description: 'Create a Linear ticket.', crud_operation: 'create', risk_level: 2, write_operation: 'create',
        inputSchema: { type: 'object', properties: { team: { type: 'string' }, title: { type: 'string' } } } },
    ],
  };
}

function inventory(org) {
  return [
    withDigest({
      runtime: { kind: 'remote' }, configuration: null, configuration_schema: {},
      id: `${org}-srv-github`, slug: 'github', name: 'GitHub', description: 'GitHub through the tool router',
    }),
    withDigest({
      runtime: { kind: 'remote' }, configuration: null, configuration_schema: {},
      id: `${org}-srv-linear`, slug: 'linear', name: 'Linear', description: 'Linear through the tool router',
    }),
    withDigest({
      runtime: { kind: 'embedded', ref: 'com.kestrova.cli.kubernetes' },
      configuration: { namespace: 'default' },
      configuration_schema: { type: 'object', additionalProperties: false,
        properties: { namespace: { type: 'string', description: 'default namespace' } } },
      id: `${org}-srv-kubernetes`, slug: 'kubernetes', name: 'Kubernetes',
      tools: [{ name: 'k8s_get', description: 'Get resources', input_schema: { type: 'object' } }],
    }),
  ];
}

function org(name, id, display) {
  return {
    id, name, display_name: display,
    // "llm", "mcp", "both", or null (the platform has no setting).
    governance: 'both',
    // v3 | v2 | version4 | unknown-member | oversize | max-size | custom
    registry: { mode: 'v3', custom: null, credentials_by_slug: { github: { additional_fields: { GITHUB_HOST: 'github.com' } } } },
    servers: inventory(name),
    // Slugs the policy service answers 404 "MCP server is disabled" for.
    disabled_servers: [],
    policy: {
      default: 'ALWAYS_ALLOW',
      // "slug/tool" -> decision; "slug/*" for a whole server.
      decisions: { 'github/delete_repo': 'NEEDS_APPROVAL', 'github/force_push': 'BLOCKED' },
      revision: 'rev-1',
      bundle_ttl_seconds: 86400,
      key_id: 'local-dev',
      // true: the bundle's signature is over other bytes.
      tamper_signature: false,
    },
    dlp: {
      offered: true, org_enabled: true, tool_input: true, tool_output: true,
      // Inputs whose JSON contains one of these are refused; outputs have them replaced.
      input_markers: ['sk-live-'], output_markers: ['sk-live-'],
    },
    router: {
      tools: routerTools(),
      // slug -> "stale" (healed by refresh=true) or "down".
      disconnected: {},
      bound_pending_writes: true,
      instructions: `Kestrova tool router for ${display}. Use search_tools to find tools.`,
    },
    agents: [
      { id: `${name}-agent-claude`, name: 'Claude Code', harness: 'claude-code', aliases: ['claude'], client_names: ['claude-code'], azp: 'kestrova-agent-claude' },
      { id: `${name}-agent-codex`, name: 'Codex', harness: 'codex', client_names: ['codex-mcp-client'], azp: 'kestrova-agent-codex' },
    ],
    catalog: [],
    installations: [],
    // installation id -> {manifest_sha256?, additional_fields}: a managed package's connected credentials.
    managed_credentials: {},
    supports_availability: true,
  };
}

// "claude" is the key the launchers send for Claude Code.
export const HARNESSES = ['claude', 'claude-code', 'codex', 'claude-desktop', 'codex-desktop', 'kilo', 'kilo-desktop', 'kilo-vscode'];

export function defaultState() {
  return {
    orgs: {
      acme: org('acme', '5b0f7a52-3c1e-4d7a-9f2b-8e6c1a4d2f90', 'Acme Corp'),
      globex: org('globex', 'c2d9e4f1-7a3b-4e5c-8d6f-1b2a3c4d5e6f', 'Globex'),
    },
    users: {
      'user-alice': { email: 'alice@acme.test', name: 'Alice Admin', org: 'acme', admin: true },
      'user-bob': { email: 'bob@globex.test', name: 'Bob Builder', org: 'globex', admin: false },
    },
    // Who the browser sign-in logs in when the request names no organisation.
    login_user: 'user-alice',
    // Set to a text to make the sign-in page answer access_denied with it.
    deny_login: null,
    // Machine clients (client credentials) and the organisation they act for.
    m2m_clients: {
      'acme-m2m': { secret: 'acme-m2m-secret', org: 'acme', admin: true },
      'globex-m2m': { secret: 'globex-m2m-secret', org: 'globex', admin: true },
    },
    tokens: { access_ttl_seconds: 300, refresh_ttl_seconds: 86400, harness_ttl_seconds: 900 },
    llm: {
      session_ttl_seconds: 3600,
      requires_client_oauth: false,
      allowed_models: ['claude-sonnet-4-5', 'claude-haiku-4-5', 'gpt-5-codex'],
      // The model of the Codex launch profile.
      codex_model: 'gpt-5-codex',
      warnings: [],
      // The profile's capability envelope in place of guarded_development.
      capabilities: null,
      // true: each Responses request's record keeps its whole body.
      record_bodies: false,
      // A list of effort levels: a Messages request asking another one
      // (output_config.effort, else effort) is refused with 400.
      supported_efforts: null,
      // The Codex model routes of codex sessions; null: one route, gpt-5-codex.
      codex_models: null,
    },
    releases: {
      'kestrova-cli': { binary: 'kestrova', latest: '1.0.0', versions: ['0.9.0', '1.0.0'] },
      'kestrova-gui': {
        binary: 'kestrova-gui', latest: '1.0.0', versions: ['1.0.0'],
        // channel -> manifest document; a missing or null channel answers 404
        manifests: { stable: { version: '1.0.0' }, edge: { version: '1.1.0-beta.1' } },
      },
      platforms: ['darwin-amd64', 'darwin-arm64', 'linux-amd64', 'linux-arm64'],
      // asset name -> wrong digest to publish for it
      bad_checksums: {},
      // name -> base64 bytes served at /artifacts/<name> (managed packages' executables)
      artifacts: {},
    },
  };
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// Objects merge key by key; arrays and scalars replace; null replaces too.
export function deepMerge(target, patch) {
  for (const [k, v] of Object.entries(patch)) {
    if (isObject(v) && isObject(target[k])) deepMerge(target[k], v);
    else target[k] = v;
  }
  return target;
}

export { withDigest };
