// A real OpenID provider for the identity integration tests, with the small
// configuration endpoint beside it.
//
//   node server.mjs <port> [config.json]
//
// Listens on 127.0.0.1:<port> and prints "ready <issuer>" once it answers.
// One public native client "kelvane-test" (PKCE required, redirect URI
// kelvane://auth/callback, refresh tokens for offline_access), a login form
// that accepts any name (devInteractions), access tokens that live two
// minutes. GET /nas-config answers the configuration document for a valid
// bearer token of this provider and 401 otherwise; with a second argument,
// the document is the JSON object in that file (a test that points the
// configuration at its own tunnel and share).
//
// Two settings in the environment serve the demo and the headless run of the
// application, whose bundle settings take only https addresses:
//   KELVANE_PEER_TLS_CERT, KELVANE_PEER_TLS_KEY  PEM files: serve HTTPS (the
//       issuer is then https://127.0.0.1:<port>);
//   KELVANE_PEER_ACCOUNT  sign in every authorization request as this account
//       and consent to what it asks, with no page shown: the browser is sent
//       straight on to the redirect URI.
// and one for the installed application, whose redirect scheme is its own:
//   KELVANE_PEER_REDIRECT_URIS  the client's redirect URIs, separated by
//       commas, instead of kelvane://auth/callback.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import Provider from 'oidc-provider';

const port = Number(process.argv[2] || 0);

// Standard output carries only the "ready" line: the test stops reading it
// after that, so everything the provider says goes to standard error.
for (const name of ['log', 'info', 'warn']) {
  console[name] = (...args) => process.stderr.write(`${args.join(' ')}\n`);
}
process.stdout.on('error', () => {});
const tlsCert = process.env.KELVANE_PEER_TLS_CERT;
const tlsKey = process.env.KELVANE_PEER_TLS_KEY;
const tls = Boolean(tlsCert && tlsKey);
const automaticAccount = process.env.KELVANE_PEER_ACCOUNT || '';
const issuer = `${tls ? 'https' : 'http'}://127.0.0.1:${port}`;

const provider = new Provider(issuer, {
  clients: [{
    client_id: 'kelvane-test',
    application_type: 'native',
    token_endpoint_auth_method: 'none',
    grant_types: ['authorization_code', 'refresh_token'],
    response_types: ['code'],
    redirect_uris: (process.env.KELVANE_PEER_REDIRECT_URIS || 'kelvane://auth/callback').split(','),
  }],
  pkce: { required: () => true },
  scopes: ['openid', 'profile', 'offline_access'],
  features: { devInteractions: { enabled: !automaticAccount }, revocation: { enabled: true } },
  ttl: { AccessToken: 120, RefreshToken: 3600, Grant: 3600, Session: 3600, Interaction: 600 },
  rotateRefreshToken: true,
  cookies: { keys: ['kelvane-test-cookie-key'] },
  findAccount: async (ctx, sub) => ({ accountId: sub, claims: async () => ({ sub }) }),
});

// Refresh tokens for offline_access are issued only when consent was asked
// for explicitly; the client sends exactly its own items, so ask here.
provider.use(async (ctx, next) => {
  if (ctx.method === 'GET' && ctx.path === '/auth') {
    ctx.query = { ...ctx.query, prompt: 'consent' };
  }
  await next();
});

const configDocument = process.argv[3] ? JSON.parse(fs.readFileSync(process.argv[3], 'utf8')) : {
  molerun_addr: 'mr-peer-tunnel.invalid:7000',
  smb_share: 'photo',
  dest_subdir: 'Kelvane',
  local_port: 14450,
  remote_smb: 445,
  nas_label: 'Peer NAS',
  nas_user_default: '',
};

async function configEndpoint(req, res) {
  const auth = req.headers.authorization || '';
  const match = /^Bearer (.+)$/.exec(auth);
  let ok = false;
  if (match) {
    const token = await provider.AccessToken.find(match[1]);
    if (token && !token.isExpired) {
      const grant = await provider.Grant.find(token.grantId);
      ok = Boolean(grant);
    }
  }
  if (!ok) {
    res.writeHead(401, { 'content-type': 'application/json' });
    res.end('{"error":"invalid_token"}');
    return;
  }
  res.writeHead(200, { 'content-type': 'application/json' });
  res.end(JSON.stringify(configDocument));
}

// Signs the interaction in as the automatic account and grants every scope,
// claim and resource scope it asks for, then sends the browser on.
async function approveAutomatically(req, res) {
  const details = await provider.interactionDetails(req, res);
  const { prompt, params, session } = details;
  let result;
  if (prompt.name === 'login') {
    result = { login: { accountId: automaticAccount } };
  } else {
    const grant = details.grantId
      ? await provider.Grant.find(details.grantId)
      : new provider.Grant({ accountId: session.accountId, clientId: params.client_id });
    const missing = prompt.details || {};
    if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(' '));
    if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
    for (const [indicator, scopes] of Object.entries(missing.missingResourceScopes || {})) {
      grant.addResourceScope(indicator, scopes.join(' '));
    }
    result = { consent: { grantId: await grant.save() } };
  }
  await provider.interactionFinished(req, res, result, { mergeWithLastSubmission: true });
}

const handler = provider.callback();
const serve = (req, res) => {
  if (req.url === '/nas-config') {
    configEndpoint(req, res).catch(() => { res.writeHead(500); res.end(); });
    return;
  }
  if (automaticAccount && req.method === 'GET' && req.url.startsWith('/interaction/')) {
    approveAutomatically(req, res).catch((err) => {
      process.stderr.write(`automatic approval failed: ${err}\n`);
      res.writeHead(500);
      res.end();
    });
    return;
  }
  handler(req, res);
};
const server = tls
  ? https.createServer({ cert: fs.readFileSync(tlsCert), key: fs.readFileSync(tlsKey) }, serve)
  : http.createServer(serve);
server.listen(port, '127.0.0.1', () => {
  process.stdout.write(`ready ${issuer}\n`);
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
