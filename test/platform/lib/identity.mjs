// The identity service: a real OpenID provider (oidc-provider) mounted at
// /realms/kestrova on the identity host, with Keycloak-style endpoint paths.
// Access tokens are JWTs signed with the fake's own key, so every platform
// service can verify them; the browser sign-in logs a fixture user in without
// a page.
import Provider from 'oidc-provider';

export const REALM_PATH = '/realms/kestrova';
export const API_RESOURCE = 'https://api.kestrova.localhost';
export const CLI_CLIENT_ID = 'kestrova-cli';

function orgScope(scope) {
  const m = /(?:^|\s)organization:([A-Za-z0-9][A-Za-z0-9._-]{0,99})(?:\s|$)/.exec(scope || '');
  return m ? m[1] : '';
}

export function makeIdentity({ issuer, rt, jwk }) {
  const state = () => rt.state;
  const m2m = () => state().m2m_clients;
  const clients = [
    {
      client_id: CLI_CLIENT_ID,
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      redirect_uris: ['http://127.0.0.1/callback'],
    },
    ...Object.entries(m2m()).map(([id, c]) => ({
      client_id: id, client_secret: c.secret, grant_types: ['client_credentials'], response_types: [], redirect_uris: [],
    })),
  ];

  const claimsFor = (token) => {
    let org;
    if (token.accountId) org = state().users[token.accountId]?.org;
    else org = m2m()[token.clientId]?.org;
    const o = org && state().orgs[org];
    return {
      azp: token.clientId,
      ...(o ? { organization_name: o.name, internal_organization_id: o.id } : {}),
    };
  };

  const provider = new Provider(issuer, {
    clients,
    jwks: { keys: [jwk] },
    cookies: { keys: ['kestrova-fake-platform-cookie-key'] },
    clientDefaults: { id_token_signed_response_alg: 'ES256', grant_types: ['authorization_code'], response_types: ['code'] },
    scopes: ['openid', 'offline_access', 'email', 'profile'],
    claims: { openid: ['sub'], email: ['email'], profile: ['name'] },
    pkce: { required: () => true },
    routes: {
      authorization: '/protocol/openid-connect/auth',
      token: '/protocol/openid-connect/token',
      jwks: '/protocol/openid-connect/certs',
      userinfo: '/protocol/openid-connect/userinfo',
      revocation: '/protocol/openid-connect/revoke',
      introspection: '/protocol/openid-connect/token/introspect',
      end_session: '/protocol/openid-connect/logout',
    },
    features: {
      devInteractions: { enabled: false },
      clientCredentials: { enabled: true },
      revocation: { enabled: true },
      introspection: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: () => API_RESOURCE,
        useGrantedResource: () => true,
        getResourceServerInfo: () => ({
          scope: 'platform',
          audience: 'kestrova-platform',
          accessTokenFormat: 'jwt',
          accessTokenTTL: state().tokens.access_ttl_seconds,
          jwt: { sign: { alg: 'ES256' } },
        }),
      },
    },
    findAccount: async (_ctx, sub) => {
      const u = state().users[sub];
      if (!u) return undefined;
      return { accountId: sub, claims: async () => ({ sub, email: u.email, name: u.name }) };
    },
    extraTokenClaims: async (_ctx, token) => claimsFor(token),
    rotateRefreshToken: true,
    // Like the platform's realm: every code exchange of a client that may
    // refresh gets a refresh token, without the offline_access consent dance.
    issueRefreshToken: async (_ctx, client) => client.grantTypeAllowed('refresh_token'),
    ttl: {
      AccessToken: () => state().tokens.access_ttl_seconds,
      ClientCredentials: () => state().tokens.access_ttl_seconds,
      RefreshToken: () => state().tokens.refresh_ttl_seconds,
      AuthorizationCode: 120,
      Interaction: 600,
      Session: 3600,
      Grant: 86400,
      IdToken: 300,
    },
    interactions: { url: (_ctx, interaction) => `${REALM_PATH}/interaction/${interaction.uid}` },
  });
  provider.on('server_error', (_ctx, err) => process.stderr.write(`[identity] server error: ${err.stack}\n`));

  const callback = provider.callback();

  async function finishInteraction(req, res) {
    const details = await provider.interactionDetails(req, res);
    const { params, prompt } = details;
    if (state().deny_login) {
      await provider.interactionFinished(req, res,
        { error: 'access_denied', error_description: String(state().deny_login) }, { mergeWithLastSubmission: false });
      return;
    }
    const alias = orgScope(params.scope);
    let sub = state().login_user;
    if (alias) {
      const found = Object.entries(state().users).find(([, u]) => u.org === alias);
      if (found) sub = found[0];
    }
    const result = {};
    const accountId = details.session?.accountId || sub;
    if (prompt.name === 'login') result.login = { accountId };
    const grant = details.grantId
      ? await provider.Grant.find(details.grantId)
      : new provider.Grant({ accountId, clientId: params.client_id });
    grant.addOIDCScope(String(params.scope || 'openid').split(' ').filter((s) =>
      ['openid', 'offline_access', 'email', 'profile'].includes(s)).join(' '));
    grant.addResourceScope(API_RESOURCE, 'platform');
    result.consent = { grantId: await grant.save() };
    await provider.interactionFinished(req, res, result, { mergeWithLastSubmission: true });
  }

  // Handles a request whose path starts with the realm path.
  async function handle(req, res) {
    const url = req.url;
    req.originalUrl = url;
    req.url = url.slice(REALM_PATH.length) || '/';
    if (req.url.startsWith('/interaction/')) {
      try {
        await finishInteraction(req, res);
      } catch (err) {
        res.writeHead(400, { 'content-type': 'text/plain' });
        res.end(`interaction failed: ${err.message}\n`);
      }
      return;
    }
    callback(req, res);
  }

  return { provider, handle };
}
