// A thin client of the realtime voice service's live socket: one session per
// short-lived token, the set-up message, realtime audio in, tool responses,
// and the service's messages handed on as they come.

export const VOICE_URL: string = typeof __MURVO_VOICE_URL__ === 'string' ? __MURVO_VOICE_URL__ : 'https://generativelanguage.googleapis.com';
const LIVE_PATH = '/ws/google.ai.generativelanguage.v1alpha.GenerativeService.BidiGenerateContentConstrained';

export interface LiveMessage {
  setupComplete?: unknown;
  sessionResumptionUpdate?: { resumable?: boolean; newHandle?: string };
  serverContent?: {
    inputTranscription?: { text?: string };
    outputTranscription?: { text?: string };
    modelTurn?: { parts?: { inlineData?: { data?: string; mimeType?: string } }[] };
    interrupted?: boolean;
    turnComplete?: boolean;
  };
  toolCall?: { functionCalls?: { id?: string; name?: string; args?: Record<string, unknown> }[] };
  goAway?: unknown;
}

export interface LiveCallbacks {
  onmessage: (m: LiveMessage) => void;
  onerror: (err: unknown) => void;
  onclose: (reason?: string) => void;
}

export interface LiveSession {
  sendRealtimeInput(input: { audio: { data: string; mimeType: string } }): void;
  sendToolResponse(r: { functionResponses: { id: string; name: string; response: { output: string } }[] }): void;
  // One complete user turn of text (the voice preview's line to speak).
  sendText?(text: string): void;
  close(): void;
}

export interface LiveOptions {
  token: string;
  model: string;
  callbacks: LiveCallbacks;
}

export type LiveConnect = (o: LiveOptions) => Promise<LiveSession>;

export function liveAddress(base: string, token: string): string {
  const origin = base.replace(/\/+$/, '').replace(/^http/, 'ws');
  return `${origin}${LIVE_PATH}?access_token=${encodeURIComponent(token)}`;
}

// connectLive opens the socket and sends the set-up; the session's fixed
// set-up (instructions, voice, tools) came with the token from the server.
export function connectLive(base = VOICE_URL): LiveConnect {
  return ({ token, model, callbacks }) =>
    new Promise((resolve, reject) => {
      let ws: WebSocket;
      try {
        ws = new WebSocket(liveAddress(base, token));
      } catch (err) {
        reject(err);
        return;
      }
      let opened = false;
      const send = (m: unknown) => ws.readyState === WebSocket.OPEN && ws.send(JSON.stringify(m));
      ws.onopen = () => {
        opened = true;
        send({ setup: { model, generationConfig: { responseModalities: ['AUDIO'] } } });
        resolve({
          sendRealtimeInput: (input) => send({ realtimeInput: input }),
          sendToolResponse: (r) => send({ toolResponse: r }),
          sendText: (text) => send({ clientContent: { turns: [{ role: 'user', parts: [{ text }] }], turnComplete: true } }),
          close: () => ws.close(1000),
        });
      };
      ws.onmessage = async (e) => {
        const text = typeof e.data === 'string' ? e.data : await (e.data as Blob).text();
        let m: LiveMessage;
        try {
          m = JSON.parse(text) as LiveMessage;
        } catch {
          return;
        }
        callbacks.onmessage(m);
      };
      ws.onerror = (e) => {
        if (!opened) reject(new Error('Voice couldn\'t connect. Try again.'));
        else callbacks.onerror(e);
      };
      ws.onclose = (e) => {
        if (!opened) reject(new Error(e.reason || 'Voice couldn\'t connect. Try again.'));
        else callbacks.onclose(e.reason || undefined);
      };
    });
}
