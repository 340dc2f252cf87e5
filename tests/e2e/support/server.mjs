// Starts a built server program on 127.0.0.1 port 0 and waits for its
// listening line, which names the URL to use.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

import { builtProgram } from './build.mjs';

export async function startServer(relative, args = ['127.0.0.1:0']) {
  const child = spawn(builtProgram(relative), args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const url = await new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`${relative} exited with ${code} before listening`)));
    lines.once('line', (line) => {
      const match = /^listening on (http:\/\/\S+\/mcp)$/.exec(line);
      if (match) resolve(match[1]);
      else reject(new Error(`unexpected first line: ${line}`));
    });
  });
  return {
    url,
    async stop() {
      if (child.exitCode !== null) return;
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGKILL');
      await exited;
    },
  };
}
