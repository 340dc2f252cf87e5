// The inbox resource on the real server: the 2025 client lists its template,
// reads an inbox (redelivery without acknowledgement) and subscribes to it;
// the 2026-07-28 client pinned to that version keeps a subscriptions/listen
// open for inbox updates and tool-list changes; a raw session shows the
// listen's whole stream up to its answer after cancellation; the Inspector's
// command-line client lists the template and reads an inbox.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { Client as LegacyClient } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport as LegacyTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { ResourceUpdatedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';

import { startTolvarine } from './support/tolvarine.mjs';

// A bound for waiting on notifications, so that a fault fails the test
// instead of hanging the suite.
const waitBound = 30_000;

const subscriptionIdKey = 'io.modelcontextprotocol/subscriptionId';

const inboxTemplate = {
  uriTemplate: 'tolvarine://inbox/{handle}',
  name: 'inbox',
  title: 'Subscription inbox',
  description:
    'The pending batch of the subscription with this handle. Subscribe to it to be told whenever a message is ' +
    'committed; reading it delivers the batch but acknowledges nothing. After handling every event, acknowledge ' +
    'with receive: max_events 0 and ack set to ack_after_handling.',
  mimeType: 'application/json',
};

async function connectLegacy(url) {
  const client = new LegacyClient({ name: 'e2e-inbox', version: '1.0.0' });
  const transport = new LegacyTransport(new URL(url));
  await client.connect(transport);
  return client;
}

async function connectPinned(url) {
  const client = new Client(
    { name: 'e2e-inbox-modern', version: '2.0.0' },
    { versionNegotiation: { mode: { pin: '2026-07-28' } } },
  );
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  return client;
}

// The structured content of a tool call that must succeed.
async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false, JSON.stringify(result));
  return result.structuredContent;
}

let keys = 0;
async function publish(client, args) {
  return call(client, 'publish', { stream: 'agents', idempotency_key: `inbox-${keys++}`, payload: { n: keys }, ...args });
}

// Notifications as they arrive, taken in order with a bound on the wait.
class Inbox {
  #held = [];
  #wake = null;
  push(notification) {
    this.#held.push(notification);
    this.#wake?.();
  }
  async next() {
    const deadline = Date.now() + waitBound;
    while (this.#held.length === 0) {
      const left = deadline - Date.now();
      if (left <= 0) assert.fail('no notification arrived');
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.#wake = () => {
          clearTimeout(timer);
          resolve();
        };
      });
      this.#wake = null;
    }
    return this.#held.shift();
  }
  get pending() {
    return this.#held.length;
  }
}

const readText = (result) => JSON.parse(result.contents[0].text);

describe('the inbox resource with the 2025 client', () => {
  let server;
  let reader;
  let publisher;
  const updates = new Inbox();
  before(async () => {
    server = await startTolvarine();
    reader = await connectLegacy(server.url);
    reader.setNotificationHandler(ResourceUpdatedNotificationSchema, (notification) => updates.push(notification));
    publisher = await connectLegacy(server.url);
  });
  after(async () => {
    await reader?.close();
    await publisher?.close();
    await server?.stop();
  });

  test('lists the one template and reads the pending batch again until it is acknowledged', async () => {
    assert.deepEqual((await reader.listResourceTemplates({ cursor: 'ignored' })).resourceTemplates, [inboxTemplate]);
    const { handle } = await call(reader, 'subscription', { action: 'create', label: 'reader' });
    const uri = `tolvarine://inbox/${handle}`;
    await publish(publisher, { from: 'writer' });

    const first = await reader.readResource({ uri });
    assert.deepEqual(Object.keys(first).sort(), ['contents']);
    assert.equal(first.contents.length, 1);
    assert.equal(first.contents[0].uri, uri);
    assert.equal(first.contents[0].mimeType, 'application/json');
    const batch = readText(first);
    assert.equal(batch.status, 'events');
    assert.equal(batch.delivery_attempt, 1);
    const again = readText(await reader.readResource({ uri }));
    assert.equal(again.batch_id, batch.batch_id);
    assert.equal(again.delivery_attempt, 2);

    await call(reader, 'receive', { handle, max_events: 0, ack: batch.ack_after_handling });
    assert.deepEqual(readText(await reader.readResource({ uri })), { status: 'empty' });

    await assert.rejects(reader.readResource({ uri: 'tolvarine://inbox/sub_0123456789abcdef0123456789abcdef' }), {
      code: -32002,
      message: /no subscription has an inbox at that address/,
    });
  });

  test('a subscription announces what is pending at once and then each deliverable commit', async () => {
    const { handle } = await call(reader, 'subscription', { action: 'create', label: 'watcher' });
    const uri = `tolvarine://inbox/${handle}`;
    await publish(publisher, { from: 'writer' });

    assert.deepEqual(await reader.subscribeResource({ uri }), {});
    const first = await updates.next();
    assert.deepEqual(first.params, { uri });

    const batch = readText(await reader.readResource({ uri }));
    await call(reader, 'receive', { handle, max_events: 0, ack: batch.ack_after_handling });
    // Its own message and one to another label leave nothing for it; a
    // notification for either would arrive before the next one.
    await publish(publisher, { from: 'watcher' });
    await publish(publisher, { from: 'writer', to: 'someone-else' });
    await publish(publisher, { from: 'writer', to: 'watcher' });
    assert.deepEqual((await updates.next()).params, { uri });
    assert.equal(updates.pending, 0);

    assert.deepEqual(await reader.unsubscribeResource({ uri }), {});
    assert.deepEqual(await reader.unsubscribeResource({ uri }), {});
  });
});

describe('subscriptions/listen with the 2026-07-28 client', () => {
  let server;
  let publisher;
  before(async () => {
    server = await startTolvarine();
    publisher = await connectLegacy(server.url);
  });
  after(async () => {
    await publisher?.close();
    await server?.stop();
  });

  test('acknowledges the honoured filter and tags each inbox update with the listen', async () => {
    const client = await connectPinned(server.url);
    const updates = new Inbox();
    client.setNotificationHandler('notifications/resources/updated', (notification) => updates.push(notification));
    try {
      const { handle } = await call(client, 'subscription', { action: 'create', label: 'listener' });
      const uri = `tolvarine://inbox/${handle}`;
      const subscription = await client.listen({
        resourceSubscriptions: [uri, 'tolvarine://inbox/sub_0123456789abcdef0123456789abcdef', 'not an inbox'],
        toolsListChanged: true,
        promptsListChanged: true,
        resourcesListChanged: true,
      });
      // On /mcp without a description binding the tool list never changes.
      assert.deepEqual(subscription.honoredFilter, { resourceSubscriptions: [uri] });

      await publish(publisher, { from: 'writer' });
      const update = await updates.next();
      assert.equal(update.params.uri, uri);
      assert.match(String(update.params._meta?.[subscriptionIdKey]), /./);

      await subscription.close();
      assert.equal(await subscription.closed, 'local');
    } finally {
      await client.close();
    }
  });

  test('tells the agent route of its tool-list changes', async () => {
    const client = await connectPinned(`${server.url}/agent/ann`);
    const changes = new Inbox();
    client.setNotificationHandler('notifications/tools/list_changed', (notification) => changes.push(notification));
    try {
      const subscription = await client.listen({ toolsListChanged: true });
      assert.deepEqual(subscription.honoredFilter, { toolsListChanged: true });
      await call(client, 'follow', { stream: 'agents' });
      const change = await changes.next();
      assert.match(String(change.params?._meta?.[subscriptionIdKey]), /./);
      await subscription.close();
    } finally {
      await client.close();
    }
  });

  test('streams the acknowledgement, the updates and, once cancelled, the result', async () => {
    const { handle } = await call(publisher, 'subscription', { action: 'create', label: 'raw' });
    const uri = `tolvarine://inbox/${handle}`;
    await publish(publisher, { from: 'writer' });

    const headers = { 'content-type': 'application/json', accept: 'application/json, text/event-stream' };
    const initialized = await fetch(server.url, {
      method: 'POST',
      headers,
      body: JSON.stringify({
        jsonrpc: '2.0',
        id: 0,
        method: 'initialize',
        params: { protocolVersion: '2026-07-28', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
      }),
    });
    assert.equal(initialized.status, 200);
    const session = initialized.headers.get('mcp-session-id');
    await initialized.text();
    const sessionHeaders = { ...headers, 'mcp-session-id': session, 'mcp-protocol-version': '2026-07-28' };

    const listening = await fetch(server.url, {
      method: 'POST',
      headers: sessionHeaders,
      body: JSON.stringify({
        jsonrpc: '2.0',
        id: 'listen-1',
        method: 'subscriptions/listen',
        params: { notifications: { resourceSubscriptions: [uri], promptsListChanged: true } },
      }),
    });
    assert.equal(listening.headers.get('content-type'), 'text/event-stream');
    const events = sseEvents(listening.body);

    const tag = { [subscriptionIdKey]: 'listen-1' };
    assert.deepEqual(await events.next(), {
      jsonrpc: '2.0',
      method: 'notifications/subscriptions/acknowledged',
      params: { notifications: { resourceSubscriptions: [uri] }, _meta: tag },
    });
    assert.deepEqual(await events.next(), {
      jsonrpc: '2.0',
      method: 'notifications/resources/updated',
      params: { uri, _meta: tag },
    });

    const cancelled = await fetch(server.url, {
      method: 'POST',
      headers: sessionHeaders,
      body: JSON.stringify({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 'listen-1' } }),
    });
    assert.equal(cancelled.status, 202);
    assert.deepEqual(await events.next(), {
      jsonrpc: '2.0',
      id: 'listen-1',
      result: {
        resultType: 'complete',
        _meta: { ...tag, 'io.modelcontextprotocol/serverInfo': { name: 'tolvarine', version: '0.1.0' } },
      },
    });
    assert.equal(await events.next(), undefined);
  });
});

// The JSON events of a server-sent event stream, one per next(); undefined
// once the stream ends.
function sseEvents(body) {
  const reader = body.pipeThrough(new TextDecoderStream()).getReader();
  let buffer = '';
  return {
    async next() {
      const deadline = Date.now() + waitBound;
      for (;;) {
        const end = buffer.indexOf('\n\n');
        if (end >= 0) {
          const event = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          const data = event
            .split('\n')
            .filter((line) => line.startsWith('data: '))
            .map((line) => line.slice(6))
            .join('\n');
          return JSON.parse(data);
        }
        if (Date.now() > deadline) assert.fail('no event arrived');
        const { value, done } = await reader.read();
        if (done) return undefined;
        buffer += value;
      }
    },
  };
}

describe("the Inspector's command-line client", () => {
  const require = createRequire(import.meta.url);
  const cli = path.join(
    path.dirname(require.resolve('@modelcontextprotocol/inspector-cli/package.json')),
    'build',
    'cli.js',
  );
  // The client finds its own package.json from the working folder.
  const run = async (url, ...args) => {
    const { stdout } = await promisify(execFile)(
      process.execPath,
      [cli, '--cli', url, '--transport', 'http', ...args],
      { timeout: waitBound, cwd: path.dirname(cli) },
    );
    return JSON.parse(stdout);
  };
  let server;
  before(async () => {
    server = await startTolvarine();
  });
  after(async () => server?.stop());

  test('lists the resource templates and reads an inbox', async () => {
    const listed = await run(server.url, '--method', 'resources/templates/list');
    assert.deepEqual(listed.resourceTemplates, [inboxTemplate]);

    const created = await run(
      server.url,
      '--method',
      'tools/call',
      '--tool-name',
      'subscription',
      '--tool-arg',
      'action=create',
      'label=inspected',
    );
    const { handle } = created.structuredContent;
    const uri = `tolvarine://inbox/${handle}`;
    const read = await run(server.url, '--method', 'resources/read', '--uri', uri);
    assert.equal(read.contents[0].uri, uri);
    assert.deepEqual(JSON.parse(read.contents[0].text), { status: 'empty' });
  });
});
