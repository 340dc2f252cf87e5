// The official MCP TypeScript SDK clients against the transport and its test
// handler: each connects, lists, calls, and receives a notification on the
// right stream (the request's own stream, the standalone GET stream, a
// subscriptions/listen stream).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client as LegacyClient } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport as LegacyTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import {
  ResourceUpdatedNotificationSchema,
  ToolListChangedNotificationSchema,
} from '@modelcontextprotocol/sdk/types.js';
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';

import { startServer } from './support/server.mjs';

// Resolves with the first value `register` hands to its callback.
function nextValue(register) {
  return new Promise((resolve) => register(resolve));
}

describe('transport with the 2025 client', () => {
  let server;
  before(async () => {
    server = await startServer('server/transport_test_server');
  });
  after(async () => server?.stop());

  for (const route of ['', '/agent/alpha']) {
    test(`connects, lists, calls and is notified on ${route || '/mcp'}`, async () => {
      const client = new LegacyClient({ name: 'e2e-legacy', version: '1.0.0' });
      const transport = new LegacyTransport(new URL(server.url + route));
      await client.connect(transport);
      try {
        assert.equal(client.getServerVersion().name, 'transport-test');
        assert.match(transport.sessionId, /^[0-9a-f]{32}$/);

        const { tools } = await client.listTools();
        assert.deepEqual(tools.map((tool) => tool.name), ['echo', 'progress', 'wait', 'push']);

        const echoed = await client.callTool({ name: 'echo', arguments: { text: 'hé', n: 7 } });
        assert.deepEqual(echoed.structuredContent, { text: 'hé', n: 7 });

        // A progress notification on the request's own stream, before the answer.
        const progress = [];
        const called = await client.callTool({ name: 'progress', arguments: {} }, undefined, {
          onprogress: (value) => progress.push(value),
        });
        assert.equal(called.structuredContent.text, 'progressed');
        assert.deepEqual(progress, [{ progress: 0, message: 'window open' }]);

        // A notification pushed to the session's standalone (GET) stream.
        const updated = nextValue((resolve) =>
          client.setNotificationHandler(ResourceUpdatedNotificationSchema, (n) => resolve(n.params.uri)),
        );
        const pushed = await client.callTool({ name: 'push', arguments: { uri: 'test://legacy' } });
        assert.equal(pushed.structuredContent.text, 'pushed');
        assert.equal(await updated, 'test://legacy');

        const who = await client.callTool({ name: 'whoami', arguments: {} });
        assert.equal(who.structuredContent.text, '(none)');

        await transport.terminateSession();
      } finally {
        await client.close();
      }
    });
  }
});

describe('transport with the 2026-07-28 client', () => {
  let server;
  before(async () => {
    server = await startServer('server/transport_test_server');
  });
  after(async () => server?.stop());

  test('discovers, lists, calls and listens', async () => {
    const client = new Client(
      { name: 'e2e-modern', version: '2.0.0' },
      { versionNegotiation: { mode: { pin: '2026-07-28' } } },
    );
    const transport = new StreamableHTTPClientTransport(new URL(server.url));
    await client.connect(transport);
    try {
      assert.equal(client.getServerVersion()?.name, 'transport-test');

      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((tool) => tool.name), ['echo', 'progress', 'wait', 'push']);

      const echoed = await client.callTool({ name: 'echo', arguments: { list: [1, 2, 3] } });
      assert.deepEqual(echoed.structuredContent, { list: [1, 2, 3] });

      const progress = [];
      const called = await client.callTool({ name: 'progress', arguments: {} }, {
        onprogress: (value) => progress.push(value),
      });
      assert.equal(called.structuredContent.text, 'progressed');
      assert.deepEqual(progress.map((p) => p.message), ['window open']);

      // A listen stream: the acknowledgement, then a notification tagged with it.
      const changed = nextValue((resolve) =>
        client.setNotificationHandler('notifications/tools/list_changed', (n) => resolve(n)),
      );
      const subscription = await client.listen({ toolsListChanged: true });
      const notification = await changed;
      assert.ok(notification);
      await subscription.close();
    } finally {
      await client.close();
    }
  });
});
