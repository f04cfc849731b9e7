// Preparing the user's key pair at start-up: the keys layer restores or
// makes it, the session holds it and tells the user how it went.

export function createIdentity({ state, ui, keys, log }) {
  // Sets keyPair and keysReady; raises only when no pair at all can be had.
  async function generateKeyPair() {
    log.log('=== Starting key generation process ===');
    ui.updateStatus('Loading or generating encryption keys...', false);
    const { keyPair, temporary, fallback } = await keys.generateKeyPair({
      onFallback() {
        // Whatever the failed attempt left behind is not used.
        state.keyPair = null;
        ui.updateStatus('Error: Failed to set up encryption keys', true);
      },
    });
    state.keyPair = keyPair;
    state.keysReady = true;
    state.readyStatus = temporary ? 'Ready to join a room (temporary keys)' : 'Ready to join a room';
    ui.updateStatus(state.readyStatus, false);
    if (fallback) {
      log.log('✅ Fallback keypair generated successfully');
      return;
    }
    log.log('✅ Key pair ready - can now join rooms');
    log.log('=== Key generation process complete ===');
  }

  return { generateKeyPair };
}
