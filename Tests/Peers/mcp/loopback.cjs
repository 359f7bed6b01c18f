// Preloaded (node --require) into the test peers: every server of the process
// listens on 127.0.0.1 only, whatever address its own code asks for by
// leaving the host out. It also gives Node.js 18 (Debian 12's) the global Web
// Crypto object that later versions have, which the MCP SDK's transports use.
'use strict';
const net = require('node:net');

if (globalThis.crypto === undefined) {
  Object.defineProperty(globalThis, 'crypto', {
    value: require('node:crypto').webcrypto,
    configurable: true,
    enumerable: false,
    writable: true,
  });
}

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  const first = args[0];
  const isPort = typeof first === 'number' || (typeof first === 'string' && /^\d+$/.test(first));
  if (isPort && typeof args[1] !== 'string') {
    args.splice(1, 0, '127.0.0.1');
  } else if (first && typeof first === 'object' && first.path === undefined && first.host === undefined) {
    args[0] = { ...first, host: '127.0.0.1' };
  }
  return listen.apply(this, args);
};
