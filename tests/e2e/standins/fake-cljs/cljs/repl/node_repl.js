// A stand-in for ClojureScript's node REPL script: it answers "ready" to each connection.
var net = require('net');
var PORT = 5001;
net.createServer(function (socket) {
  socket.write('ready\n');
}).listen(PORT);
