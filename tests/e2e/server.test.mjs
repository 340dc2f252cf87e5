// The real tolvarine-server with the official clients: the 2025 client
// initializes on both routes and sees each endpoint's description; the
// 2026-07-28 client in auto mode discovers the newest version and lists the
// tools of both routes; ping belongs to the older era only.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client as LegacyClient } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport as LegacyTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';

import { startTolvarine } from './support/tolvarine.mjs';

const baseTools = ['stream', 'subscription', 'publish', 'receive'];

async function connectLegacy(url) {
  const client = new LegacyClient({ name: 'e2e-legacy', version: '1.0.0' });
  const transport = new LegacyTransport(new URL(url));
  await client.connect(transport);
  return { client, transport };
}

// One JSON-RPC request posted without a session, as the 2026-07-28 client
// sends them; the client itself refuses to send a ping of that era.
async function post(url, method, meta) {
  const response = await fetch(url, {
    method: 'POST',
    headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params: meta ? { _meta: meta } : {} }),
  });
  return { status: response.status, body: await response.json() };
}

const modernMeta = {
  'io.modelcontextprotocol/protocolVersion': '2026-07-28',
  'io.modelcontextprotocol/clientCapabilities': {},
};

async function connectModern(url) {
  const client = new Client({ name: 'e2e-modern', version: '2.0.0' }, { versionNegotiation: { mode: 'auto' } });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  return client;
}

describe('tolvarine-server with the 2025 client', () => {
  let server;
  before(async () => {
    server = await startTolvarine();
  });
  after(async () => server?.stop());

  test('initializes on /mcp and sees the plain endpoint', async () => {
    const { client, transport } = await connectLegacy(server.url);
    try {
      assert.deepEqual(client.getServerVersion(), { name: 'tolvarine', version: '0.1.0' });
      assert.match(transport.sessionId, /^[0-9a-f]{32}$/);
      assert.deepEqual(client.getServerCapabilities(), { resources: { subscribe: true }, tools: {} });
      const instructions = client.getInstructions();
      assert.ok(
        instructions.startsWith(
          'tolvarine is a durable event-driven message queue (registered tools on this endpoint: ' +
            'stream, subscription, publish, receive). ',
        ),
        instructions,
      );
      assert.match(instructions, /Create a subscription with your assigned unique label/);
      assert.match(instructions, /tolvarine-wait --handle <handle> \[--ack <handled_batch_id>\]/);
      assert.ok(instructions.endsWith('which must still be acknowledged.'));

      assert.deepEqual(await client.ping(), {});
      await transport.terminateSession();
    } finally {
      await client.close();
    }
  });

  test('initializes on /mcp/agent/NAME and sees the agent endpoint', async () => {
    const { client, transport } = await connectLegacy(`${server.url}/agent/alpha`);
    try {
      assert.deepEqual(client.getServerCapabilities(), {
        resources: { subscribe: true },
        tools: { listChanged: true },
      });
      const instructions = client.getInstructions();
      assert.match(instructions, /\(registered tools on this endpoint: stream, subscription, publish, receive, follow\)/);
      assert.match(instructions, /This agent endpoint binds its tool list to a subscription/);
      assert.ok(
        instructions.endsWith(
          "When a pending batch appears in receive's description, handle every event and acknowledge with ack " +
            'or by passing ack_after_handling as ack on your reply publish; unacknowledged batches remain pending.',
        ),
        instructions,
      );
      assert.deepEqual(await client.ping(), {});
      await transport.terminateSession();
    } finally {
      await client.close();
    }
  });
});

describe('tolvarine-server with the 2026-07-28 client in auto mode', () => {
  let server;
  before(async () => {
    server = await startTolvarine();
  });
  after(async () => server?.stop());

  for (const [route, extra] of [
    ['', []],
    ['/agent/alpha', ['follow']],
  ]) {
    test(`discovers the newest version and lists the tools on ${route || '/mcp'}`, async () => {
      const client = await connectModern(server.url + route);
      try {
        assert.equal(client.getNegotiatedProtocolVersion(), '2026-07-28');
        assert.deepEqual(client.getServerVersion(), { name: 'tolvarine', version: '0.1.0' });
        assert.equal(client.getServerCapabilities().tools.listChanged, route ? true : undefined);
        const { tools } = await client.listTools();
        assert.deepEqual(
          tools.map((tool) => tool.name),
          [...baseTools, ...extra],
        );
        for (const tool of tools) assert.equal(tool.outputSchema.type, 'object', tool.name);

      } finally {
        await client.close();
      }
    });
  }
});

describe('ping by era on tolvarine-server', () => {
  let server;
  before(async () => {
    server = await startTolvarine();
  });
  after(async () => server?.stop());

  for (const route of ['', '/agent/alpha']) {
    test(`is answered for the older era and refused for the newest on ${route || '/mcp'}`, async () => {
      const older = await post(server.url + route, 'ping');
      assert.equal(older.status, 200);
      assert.deepEqual(older.body, { jsonrpc: '2.0', id: 1, result: {} });

      const newest = await post(server.url + route, 'ping', modernMeta);
      assert.equal(newest.status, 404);
      assert.deepEqual(newest.body, { jsonrpc: '2.0', id: 1, error: { code: -32601, message: 'ping' } });
    });
  }
});
