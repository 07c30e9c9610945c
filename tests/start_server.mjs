// Starts build/run_api_server on a free loopback port for the Node.js tests
// (copied beside each test script by the build). Resolves once it serves.
import { spawn } from 'node:child_process';
import path from 'node:path';

export function startServer(build, cwd, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(path.join(build, 'run_api_server'), ['--port', '0'], { cwd, env });
    let output = '';
    const timer = setTimeout(() => reject(new Error(`server did not start:\n${output}`)), 30000);
    const look = (chunk) => {
      output += chunk;
      const m = output.match(/Starting Brivet API server on 127\.0\.0\.1:(\d+)/);
      if (m) {
        clearTimeout(timer);
        resolve({ child, port: Number(m[1]), base: `http://127.0.0.1:${m[1]}` });
      }
    };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
    child.on('exit', (code) => reject(new Error(`server exited ${code}:\n${output}`)));
  });
}
