// Message pipeline (window.messageHandler): nothing yet, so the dashboard starts no listener.
