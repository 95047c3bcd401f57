#!/usr/bin/env node
'use strict';
// Runs both vendor fakes as one program for development: OpenAI on ZELVO_OPENAI_PORT
// (default 9101), Gemini on ZELVO_GEMINI_PORT (default 9102). The app started with
// --dev and ZELVO_ORIGIN_MAP pointing the vendors' origins here answers through them.
const { startOpenAIFake, startGeminiFake } = require('./index');

const openaiPort = Number(process.env.ZELVO_OPENAI_PORT || 9101);
const geminiPort = Number(process.env.ZELVO_GEMINI_PORT || 9102);

Promise.all([startOpenAIFake({ port: openaiPort }), startGeminiFake({ port: geminiPort })]).then((fakes) => {
  console.log(`AI vendor fakes: OpenAI on ${fakes[0].url}, Gemini on ${fakes[1].url}`);
  const stop = () => Promise.all(fakes.map((f) => f.close())).then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}, (e) => {
  console.error(`AI vendor fakes: cannot listen on ports ${openaiPort} and ${geminiPort}: ${e.message}`);
  process.exit(1);
});
