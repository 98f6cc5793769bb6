<?php
/**
 * Runs the page cache plugin of a site outside WordPress:
 *   php cli.php SITE activate | deactivate | purge | settings-page | config
 *   php cli.php SITE set OPTION VALUE     (as options.php saves a form: sanitized, then stored)
 *   php cli.php SITE own-url URL          (prints 1 when the warmer may fetch the address)
 *   php cli.php SITE wp-cache on|off      (sets WP_CACHE in wp-config.php; prints 1 on success)
 *   php cli.php SITE spa-assets [OPTION VALUE]...  (saves the router's options, then prints what a
 *                                          public page enqueues, one line each)
 * Extra form fields of a "set" come as further NAME=VALUE arguments.
 */

$site = rtrim( $argv[1], '/' );
define( 'ABSPATH', $site . '/' );
define( 'WP_CONTENT_DIR', $site . '/wp-content' );
require __DIR__ . '/functions.php';
require WP_CONTENT_DIR . '/plugins/korvel-page-cache/korvel-page-cache.php';

switch ( $argv[2] ) {
	case 'activate':
		call_user_func( $GLOBALS['standin_activate'] );
		break;
	case 'deactivate':
		call_user_func( $GLOBALS['standin_deactivate'] );
		break;
	case 'purge':
		do_action( 'save_post', 1 );
		break;
	case 'set':
		foreach ( array_slice( $argv, 5 ) as $field ) {
			list( $name, $value ) = explode( '=', $field, 2 );
			$_POST[ $name ]       = $value;
		}
		do_action( 'admin_init' );
		update_option( $argv[3], $argv[4] );
		break;
	case 'settings-page':
		do_action( 'admin_init' );
		wp_redis_cache_settings_page();
		break;
	case 'config':
		echo json_encode( include WP_CONTENT_DIR . '/wp-cache-config.php' );
		break;
	case 'wp-cache':
		echo wp_redis_cache_set_wp_cache( 'on' === $argv[3] ) ? '1' : '0';
		break;
	case 'spa-assets':
		require WP_CONTENT_DIR . '/plugins/korvel-spa-plugin/korvel-spa-plugin.php';
		do_action( 'admin_init' );
		for ( $i = 3; $i + 1 < count( $argv ); $i += 2 ) {
			update_option( $argv[ $i ], $argv[ $i + 1 ] );
		}
		do_action( 'wp_enqueue_scripts' );
		echo implode( "\n", $GLOBALS['standin_enqueued'] );
		break;
	case 'own-url':
		echo wp_redis_cache_is_own_url( $argv[3] ) ? '1' : '0';
		break;
	default:
		fwrite( STDERR, "unknown command\n" );
		exit( 2 );
}
