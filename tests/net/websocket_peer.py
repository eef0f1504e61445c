"""A WebSocket client on Debian's autobahn and twisted, the other end of our server in tests.

    websocket_peer.py URL TOKEN COUNT MODE

Connects to URL with "Authorization: Bearer TOKEN", takes COUNT messages, then either sends
one message of its own (MODE "reply") or closes with code 1000 and reason "done" (MODE
"close"), and waits for the connection to end. Prints one JSON object: the handshake answer's
"Server" header, the messages received, and how the connection closed. Gives up after 30 s.
"""

import json
import sys

from autobahn.twisted.websocket import WebSocketClientFactory, WebSocketClientProtocol, connectWS
from twisted.internet import reactor

url, token, count, mode = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
result = {"server": None, "messages": [], "clean": None, "code": None, "reason": None}


class Peer(WebSocketClientProtocol):
    def onConnect(self, response):
        result["server"] = response.headers.get("server")

    def onMessage(self, payload, is_binary):
        result["messages"].append(payload.decode("utf-8"))
        if len(result["messages"]) == count:
            if mode == "reply":
                self.sendMessage(b"anything at all")
            else:
                self.sendClose(code=1000, reason="done")

    def onClose(self, was_clean, code, reason):
        result.update(clean=was_clean, code=code, reason=reason)
        if reactor.running:
            reactor.stop()


factory = WebSocketClientFactory(url, headers={"Authorization": "Bearer " + token})
factory.protocol = Peer
connectWS(factory)
reactor.callLater(30, reactor.stop)
reactor.run()
print(json.dumps(result), flush=True)
