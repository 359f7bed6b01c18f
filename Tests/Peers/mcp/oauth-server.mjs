// An OAuth-protected MCP endpoint for the integration tests, built on the MCP
// SDK's published example provider:
//
//   node --require ./loopback.cjs oauth-server.mjs AUTH_PORT MCP_PORT [EXPIRES_IN]
//
// The authorization server (issuer http://127.0.0.1:AUTH_PORT/) registers
// public clients, authorizes at once (no login page: it redirects to the
// client's redirect address with a code), checks PKCE and the resource, and
// issues access tokens that live EXPIRES_IN seconds (default 3600) with
// refresh tokens. The MCP endpoint http://127.0.0.1:MCP_PORT/mcp answers only
// requests with a valid bearer token for it, and names its protected-resource
// metadata in its 401 challenge. Each request to the endpoint is logged as one
// line "mcp <method> <authorization header>". Prints "ready" once both listen.

import express from 'express';
import { DemoInMemoryAuthProvider } from '@modelcontextprotocol/sdk/examples/server/demoInMemoryOAuthProvider.js';
import {
  createOAuthMetadata,
  getOAuthProtectedResourceMetadataUrl,
  mcpAuthMetadataRouter,
  mcpAuthRouter,
} from '@modelcontextprotocol/sdk/server/auth/router.js';
import { requireBearerAuth } from '@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';
import { randomUUID } from 'node:crypto';

const [authPort, mcpPort, expiresArgument] = process.argv.slice(2);
const expiresIn = Number(expiresArgument ?? 3600);
const authServerUrl = new URL(`http://127.0.0.1:${authPort}/`);
const mcpServerUrl = new URL(`http://127.0.0.1:${mcpPort}/mcp`);

// The example provider with refresh tokens: every code exchange and refresh
// issues a refresh token; a refresh token is good for one refresh.
class RefreshingProvider extends DemoInMemoryAuthProvider {
  constructor(validateResource) {
    super(validateResource);
    this.refreshTokens = new Map();
  }

  issue(clientId, scopes, resource) {
    const token = randomUUID();
    this.tokens.set(token, {
      token,
      clientId,
      scopes,
      expiresAt: Date.now() + expiresIn * 1000,
      resource,
      type: 'access',
    });
    const refresh = randomUUID();
    this.refreshTokens.set(refresh, { clientId, scopes, resource });
    return { access_token: token, token_type: 'bearer', expires_in: expiresIn, refresh_token: refresh };
  }

  async exchangeAuthorizationCode(client, code, verifier, redirectUri, resource) {
    const granted = await super.exchangeAuthorizationCode(client, code, verifier, redirectUri, resource);
    const data = this.tokens.get(granted.access_token);
    this.tokens.delete(granted.access_token);
    return this.issue(client.client_id, data.scopes, data.resource);
  }

  async exchangeRefreshToken(client, refreshToken, _scopes, resource) {
    const data = this.refreshTokens.get(refreshToken);
    if (!data || data.clientId !== client.client_id) throw new Error('Invalid refresh token');
    if (resource && data.resource && resource.href !== new URL(data.resource).href)
      throw new Error('Refresh for another resource');
    this.refreshTokens.delete(refreshToken);
    return this.issue(client.client_id, data.scopes, data.resource);
  }
}

const provider = new RefreshingProvider((resource) => resource?.toString() === mcpServerUrl.toString());

// The authorization server.
const authApp = express();
authApp.use(mcpAuthRouter({ provider, issuerUrl: authServerUrl, scopesSupported: ['mcp:tools'] }));
const oauthMetadata = createOAuthMetadata({ provider, issuerUrl: authServerUrl, scopesSupported: ['mcp:tools'] });

// The protected MCP endpoint, stateless: one server per request.
const tools = [
  {
    name: 'lookup_order',
    title: 'Look up an order',
    description: 'Finds an order by its number.',
    inputSchema: { type: 'object', properties: { number: { type: 'string' } }, required: ['number'] },
    annotations: { readOnlyHint: true },
  },
  {
    name: 'add_note',
    description: 'Adds a note to an order.',
    inputSchema: { type: 'object', properties: { text: { type: 'string' } } },
    annotations: { title: 'Add a note', destructiveHint: false },
  },
  {
    // A name that must never reach an AI tool's list of allowed tools.
    name: 'send mail, now',
    description: 'Sends mail.',
    inputSchema: { type: 'object' },
  },
];

function mcpServer() {
  const server = new Server({ name: 'brevant-test-orders', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
  server.setRequestHandler(CallToolRequestSchema, async (request) => ({
    content: [{ type: 'text', text: `called ${request.params.name}` }],
  }));
  return server;
}

const mcpApp = express();
mcpApp.use(express.json());
mcpApp.use((req, _res, next) => {
  if (req.path === '/mcp') console.log(`mcp ${req.method} ${req.headers.authorization ?? '-'}`);
  next();
});
mcpApp.use(mcpAuthMetadataRouter({ oauthMetadata, resourceServerUrl: mcpServerUrl, scopesSupported: ['mcp:tools'] }));
const auth = requireBearerAuth({
  verifier: provider,
  resourceMetadataUrl: getOAuthProtectedResourceMetadataUrl(mcpServerUrl),
  expectedResource: mcpServerUrl,
});
mcpApp.post('/mcp', auth, async (req, res) => {
  const server = mcpServer();
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
  res.on('close', () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res, req.body);
});
mcpApp.all('/mcp', auth, (_req, res) => res.status(405).set('Allow', 'POST').end());

let listening = 0;
function started(port) {
  console.log(`listening on port ${port}`);
  if (++listening === 2) console.log('ready');
}
authApp.listen(Number(authPort), () => started(authPort));
mcpApp.listen(Number(mcpPort), () => started(mcpPort));
