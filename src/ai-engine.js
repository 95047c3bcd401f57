// AI engine (window.aiEngine): nothing yet, so the dashboard skips its engine steps.
