// Loaded with `node --require` in front of an MCP server the tests start. Every listening
// socket binds 127.0.0.1 whatever host (or none) the server asks for, since the servers we test
// against listen on every interface by default; and the port a socket got is written as a line
// to the file descriptor named by ZARN_PORT_FD, so a test can ask for port 0 and learn the real
// one without racing another program for a port picked in advance.
"use strict";
const net = require("node:net");
const fs = require("node:fs");

const listen = net.Server.prototype.listen;

net.Server.prototype.listen = function (...args) {
  const first = args[0];
  if (first !== null && typeof first === "object") {
    // listen(options[, callback]): a socket path stays as it is.
    if (first.path === undefined) args[0] = { ...first, host: "127.0.0.1" };
  } else if (typeof first === "number" || (typeof first === "string" && /^\d+$/.test(first))) {
    // listen(port[, host][, backlog][, callback]): whatever host came is replaced.
    const rest = args.slice(1);
    if (typeof rest[0] === "string") rest.shift();
    args = [Number(first), "127.0.0.1", ...rest];
  }
  const fd = process.env.ZARN_PORT_FD;
  if (fd) {
    this.once("listening", () => {
      const address = this.address();
      if (address && typeof address === "object") fs.writeSync(Number(fd), `${address.port}\n`);
    });
  }
  return listen.apply(this, args);
};
